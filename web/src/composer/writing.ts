// Greeting and closing lines of a message. The lines live in the text itself;
// the frame only remembers which choice they came from, so that a reopened
// draft shows the same choice and typing over a line is noticed.
import { isRecord } from '../foundation/errors';
import { getUiLanguage } from '../foundation/language';

export type GreetingId = 'casual' | 'polite' | 'welcome';
export type ClosingId = 'regards' | 'warm' | 'respectfully' | 'sincerely';

interface Phrase {
  pl: string;
  en: string;
}

export const GREETINGS: ReadonlyArray<Phrase & { id: GreetingId; closing: ClosingId }> = [
  { id: 'casual', pl: 'Cześć', en: 'Hi', closing: 'regards' },
  { id: 'polite', pl: 'Dzień dobry', en: 'Hello', closing: 'respectfully' },
  { id: 'welcome', pl: 'Witam', en: 'Greetings', closing: 'regards' },
];

export const CLOSINGS: ReadonlyArray<Phrase & { id: ClosingId }> = [
  { id: 'regards', pl: 'Pozdrawiam', en: 'Best regards' },
  { id: 'warm', pl: 'Serdecznie pozdrawiam', en: 'Kind regards' },
  { id: 'respectfully', pl: 'Z wyrazami szacunku', en: 'Respectfully' },
  { id: 'sincerely', pl: 'Z poważaniem', en: 'Yours sincerely' },
];

export interface WritingFrame {
  greeting: GreetingId | null;
  opening: string;
  closing: ClosingId | null;
  ending: string;
  automaticClosing: boolean;
}

export type WritingLanguage = 'pl' | 'en';

const currentLanguage = (): WritingLanguage => getUiLanguage().language;

export function greetingText(id: GreetingId, language: WritingLanguage = currentLanguage()): string {
  const greeting = GREETINGS.find((item) => item.id === id);
  return greeting ? greeting[language] : '';
}

export function closingText(id: ClosingId, language: WritingLanguage = currentLanguage()): string {
  const closing = CLOSINGS.find((item) => item.id === id);
  return closing ? closing[language] : '';
}

export function suggestedClosing(greeting: GreetingId | null): ClosingId | null {
  return GREETINGS.find((item) => item.id === greeting)?.closing ?? null;
}

const isGreetingId = (value: unknown): value is GreetingId => GREETINGS.some((item) => item.id === value);
const isClosingId = (value: unknown): value is ClosingId => CLOSINGS.some((item) => item.id === value);

// ---- detection --------------------------------------------------------------------------------

const GREETING_REST = /^(?:|[,!]|[ ,][^.!?\r\n]{0,79}[,!])$/;

export interface DetectedGreeting {
  id: GreetingId;
  line: string;
  suffix: string;
}

/** A first line made of a greeting word and nothing, ",", "!", or a short name ending in "," or "!". */
export function detectGreeting(text: string): DetectedGreeting | null {
  const end = text.indexOf('\n');
  const line = end < 0 ? text : text.slice(0, end);
  for (const greeting of GREETINGS) {
    for (const word of [greeting.pl, greeting.en]) {
      if (!line.startsWith(word)) continue;
      const suffix = line.slice(word.length);
      if (GREETING_REST.test(suffix)) return { id: greeting.id, line, suffix };
    }
  }
  return null;
}

function closingOfLine(line: string): ClosingId | null {
  const bare = line.replace(/[,!]$/, '');
  for (const closing of CLOSINGS) {
    if (bare === closing.pl || bare === closing.en) return closing.id;
  }
  return null;
}

export interface DetectedClosing {
  id: ClosingId;
  block: string;
  signature: string;
}

/** Whether the text before `start` leaves the block at the text's start or after a blank line. */
function standsAlone(text: string, start: number): boolean {
  const before = text.slice(0, start);
  return before.trim() === '' || /\n[ \t]*\n$/.test(before);
}

/** A closing word (with "," or "!") and at most one signature line, then only white space, at the end of the text. */
export function detectClosing(text: string): DetectedClosing | null {
  const content = text.replace(/\s+$/u, '');
  if (content === '') return null;
  const lastBreak = content.lastIndexOf('\n');
  const lastLine = content.slice(lastBreak + 1);
  const lastStart = lastBreak + 1;
  const alone = closingOfLine(lastLine);
  if (alone && standsAlone(content, lastStart)) {
    return { id: alone, block: text.slice(lastStart), signature: '' };
  }
  if (lastBreak < 0 || lastLine.length < 1 || lastLine.length > 100) return null;
  const previousBreak = content.lastIndexOf('\n', lastBreak - 1);
  const closingStart = previousBreak + 1;
  const closingLine = content.slice(closingStart, lastBreak);
  const id = closingOfLine(closingLine);
  if (!id || !standsAlone(content, closingStart)) return null;
  return { id, block: text.slice(closingStart), signature: lastLine };
}

// ---- frames -------------------------------------------------------------------------------------

export function detectFrame(text: string): WritingFrame {
  const greeting = detectGreeting(text);
  const closing = detectClosing(text);
  return {
    greeting: greeting?.id ?? null,
    opening: greeting?.line ?? '',
    closing: closing?.id ?? null,
    ending: closing?.block ?? '',
    automaticClosing: !closing,
  };
}

/** A stored frame that still fits the text, else the frame detected in it. */
export function initialFrame(text: string, stored: unknown): WritingFrame {
  if (isRecord(stored)) {
    const { greeting, opening, closing, ending, automaticClosing } = stored;
    const valid =
      (greeting === null || isGreetingId(greeting)) &&
      (closing === null || isClosingId(closing)) &&
      typeof automaticClosing === 'boolean' &&
      typeof opening === 'string' &&
      typeof ending === 'string' &&
      (opening === '' || text.startsWith(opening)) &&
      (ending === '' || text.endsWith(ending));
    if (valid) {
      return {
        greeting: greeting as GreetingId | null,
        opening: opening as string,
        closing: closing as ClosingId | null,
        ending: ending as string,
        automaticClosing: automaticClosing as boolean,
      };
    }
  }
  return detectFrame(text);
}

export interface WritingChange {
  text: string;
  frame: WritingFrame;
}

/** Replaces the greeting line (keeping a name after the word); with automatic closing on, the closing follows. */
export function chooseGreeting(
  text: string,
  frame: WritingFrame,
  id: GreetingId | null,
  language: WritingLanguage = currentLanguage(),
): WritingChange {
  const current =
    frame.opening !== '' && text.startsWith(frame.opening) ? frame.opening : (detectGreeting(text)?.line ?? '');
  let rest = text;
  if (current !== '') rest = text.slice(current.length).replace(/^\n{0,2}/, '');
  const oldSuffix = current !== '' ? (detectGreeting(current)?.suffix ?? '') : '';
  let next: WritingChange;
  if (id === null) {
    next = { text: rest, frame: { ...frame, greeting: null, opening: '' } };
  } else {
    const line = greetingText(id, language) + (oldSuffix !== '' ? oldSuffix : ',');
    next = { text: `${line}\n\n${rest}`, frame: { ...frame, greeting: id, opening: line } };
  }
  if (frame.automaticClosing) return setClosing(next.text, next.frame, suggestedClosing(id), true, language);
  return next;
}

/** Replaces the closing block, keeping a signature line under it. */
export function setClosing(
  text: string,
  frame: WritingFrame,
  id: ClosingId | null,
  automatic: boolean,
  language: WritingLanguage = currentLanguage(),
): WritingChange {
  const detected = detectClosing(text);
  const current = frame.ending !== '' && text.endsWith(frame.ending) ? frame.ending : (detected?.block ?? '');
  let rest = text;
  let signature = '';
  if (current !== '') {
    rest = text.slice(0, text.length - current.length).replace(/\n{0,2}$/, '');
    const lineBreak = current.indexOf('\n');
    const firstLine = lineBreak < 0 ? current : current.slice(0, lineBreak);
    const second = lineBreak < 0 ? '' : current.slice(lineBreak + 1).replace(/\s+$/u, '');
    signature = closingOfLine(firstLine.replace(/\s+$/u, '')) && second !== '' ? second : (detected?.signature ?? '');
  }
  if (id === null) {
    return { text: rest, frame: { ...frame, closing: null, ending: '', automaticClosing: automatic } };
  }
  const ending = `${closingText(id, language)},${signature !== '' ? `\n${signature}` : ''}`;
  return { text: `${rest}\n\n${ending}`, frame: { ...frame, closing: id, ending, automaticClosing: automatic } };
}

/** "Match to the greeting": the closing that the greeting suggests, automatic from now on. */
export function matchClosingToGreeting(
  text: string,
  frame: WritingFrame,
  language: WritingLanguage = currentLanguage(),
): WritingChange {
  return setClosing(text, frame, suggestedClosing(frame.greeting), true, language);
}

/** After typing: both lines detected again; automatic closing survives only while the closing stays as it was. */
export function frameAfterTyping(text: string, frame: WritingFrame): WritingFrame {
  const detected = detectFrame(text);
  const keepsEnding = frame.ending !== '' ? text.endsWith(frame.ending) : detected.closing === null;
  return { ...detected, automaticClosing: frame.automaticClosing && keepsEnding };
}

/** The caret after a choice: moved with the opening and kept between the opening and the ending. */
export function caretAfterChoice(caret: number, before: WritingChange, after: WritingChange): number {
  const moved = caret + (after.frame.opening.length - before.frame.opening.length) + blankShift(before, after);
  const low = after.frame.opening !== '' ? Math.min(after.text.length, after.frame.opening.length + 2) : 0;
  const high =
    after.frame.ending !== '' ? Math.max(low, after.text.length - after.frame.ending.length - 2) : after.text.length;
  return Math.min(Math.max(moved, low), high);
}

function blankShift(before: WritingChange, after: WritingChange): number {
  // A greeting added to or removed from the text also adds or removes its blank line.
  if (before.frame.opening === '' && after.frame.opening !== '') return 2;
  if (before.frame.opening !== '' && after.frame.opening === '') return -2;
  return 0;
}

/** The text without its greeting and closing lines: what the empty-message check looks at. */
export function ownText(text: string, frame: WritingFrame): string {
  let own = text;
  if (frame.opening !== '' && own.startsWith(frame.opening))
    own = own.slice(frame.opening.length).replace(/^\n{0,2}/, '');
  if (frame.ending !== '' && own.endsWith(frame.ending))
    own = own.slice(0, own.length - frame.ending.length).replace(/\n{0,2}$/, '');
  return own;
}

export const EMPTY_FRAME: WritingFrame = Object.freeze({
  greeting: null,
  opening: '',
  closing: null,
  ending: '',
  automaticClosing: true,
}) as WritingFrame;
