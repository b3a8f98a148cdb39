import { describe, expect, it } from 'vitest';
import {
  caretAfterChoice,
  chooseGreeting,
  detectClosing,
  detectGreeting,
  frameAfterTyping,
  initialFrame,
  matchClosingToGreeting,
  ownText,
  setClosing,
  type WritingFrame,
} from '../src/composer/writing';

const frameOf = (text: string): WritingFrame => initialFrame(text, undefined);

describe('greeting detection', () => {
  it.each([
    ['Hi Anna,\n\nText', { id: 'casual', line: 'Hi Anna,', suffix: ' Anna,' }],
    ['Dzień dobry!\nTreść', { id: 'polite', line: 'Dzień dobry!', suffix: '!' }],
    ['Witam', { id: 'welcome', line: 'Witam', suffix: '' }],
    ['Cześć, Marto i Tomku!', { id: 'casual', line: 'Cześć, Marto i Tomku!', suffix: ', Marto i Tomku!' }],
  ])('finds %j', (text, expected) => {
    expect(detectGreeting(text)).toEqual(expected);
  });

  it.each(['Hello there.', 'Hi Anna', 'Hiya,', 'Hello there? Anna,', `Hi ${'a'.repeat(80)},`])(
    'does not take %j for a greeting',
    (text) => {
      expect(detectGreeting(text)).toBeNull();
    },
  );
});

describe('closing detection', () => {
  it('finds a closing with its signature at the end of the text', () => {
    expect(detectClosing('Text\n\nBest regards,\nAnna\n')).toEqual({
      id: 'regards',
      block: 'Best regards,\nAnna\n',
      signature: 'Anna',
    });
    expect(detectClosing('Z poważaniem')).toEqual({ id: 'sincerely', block: 'Z poważaniem', signature: '' });
  });

  it.each([
    ['a closing followed by a paragraph', 'Text\n\nBest regards,\n\nMore text here'],
    ['a closing without a blank line before it', 'Text\nBest regards,'],
    ['a closing word with more after it on the line', 'Text\n\nBest regards to you,'],
    ['a signature line above 100 characters', `Text\n\nKind regards,\n${'x'.repeat(101)}`],
  ])('is not found in %s', (_name, text) => {
    expect(detectClosing(text)).toBeNull();
  });
});

describe('choosing greetings and closings', () => {
  it('replaces the greeting word and keeps the name and the rest of the text', () => {
    const text = 'Hi Anna,\n\nThe plan for Thursday.';
    const frame = { ...frameOf(text), automaticClosing: false };
    expect(frame.greeting).toBe('casual');
    const next = chooseGreeting(text, frame, 'polite', 'en');
    expect(next.text).toBe('Hello Anna,\n\nThe plan for Thursday.');
    expect(next.frame).toMatchObject({ greeting: 'polite', opening: 'Hello Anna,', closing: null });
  });

  it('follows the greeting with its suggested closing while automatic closing is on', () => {
    const first = chooseGreeting('Body', frameOf('Body'), 'casual', 'en');
    expect(first.text).toBe('Hi,\n\nBody\n\nBest regards,');
    expect(first.frame).toMatchObject({ closing: 'regards', ending: 'Best regards,', automaticClosing: true });
    const second = chooseGreeting(first.text, first.frame, 'polite', 'en');
    expect(second.text).toBe('Hello,\n\nBody\n\nRespectfully,');
    const none = chooseGreeting(second.text, second.frame, null, 'en');
    expect(none.text).toBe('Body');
    expect(none.frame).toMatchObject({
      greeting: null,
      opening: '',
      closing: null,
      ending: '',
      automaticClosing: true,
    });
  });

  it('keeps the signature under another closing', () => {
    const text = 'Body\n\nBest regards,\nAnna';
    const next = setClosing(text, frameOf(text), 'warm', false, 'en');
    expect(next.text).toBe('Body\n\nKind regards,\nAnna');
    expect(next.frame).toMatchObject({ closing: 'warm', ending: 'Kind regards,\nAnna', automaticClosing: false });
    expect(setClosing(next.text, next.frame, null, false, 'en').text).toBe('Body');
  });

  it('writes Polish lines in Polish and matches the closing to the greeting on request', () => {
    const chosen = chooseGreeting('', { ...frameOf(''), automaticClosing: false }, 'polite', 'pl');
    expect(chosen.text).toBe('Dzień dobry,\n\n');
    const matched = matchClosingToGreeting(chosen.text, chosen.frame, 'pl');
    expect(matched.text).toBe('Dzień dobry,\n\n\n\nZ wyrazami szacunku,');
    expect(matched.frame.automaticClosing).toBe(true);
    expect(ownText(matched.text, matched.frame)).toBe('');
  });

  it('switches automatic closing off when the closing line is edited by hand', () => {
    const chosen = chooseGreeting('Body', frameOf('Body'), 'casual', 'en');
    const typedInBody = frameAfterTyping(chosen.text.replace('Body', 'Body and more'), chosen.frame);
    expect(typedInBody.automaticClosing).toBe(true);
    const edited = frameAfterTyping(chosen.text.replace('Best regards,', 'Best regards, Anna'), chosen.frame);
    expect(edited.automaticClosing).toBe(false);
  });

  it('keeps the caret between the opening and the ending', () => {
    const before = { text: 'Body', frame: frameOf('Body') };
    const after = chooseGreeting(before.text, before.frame, 'casual', 'en');
    // The caret after "Bo" moves with the added greeting line and its blank line.
    expect(caretAfterChoice(2, before, after)).toBe(7);
    expect(after.text.slice(0, 7)).toBe('Hi,\n\nBo');
    expect(caretAfterChoice(99, before, after)).toBe(after.text.length - after.frame.ending.length - 2);
  });
});

describe('stored frames', () => {
  const text = 'Hi,\n\nBody\n\nBest regards,';
  it('uses a stored frame that still fits the text', () => {
    const stored = {
      greeting: 'casual',
      opening: 'Hi,',
      closing: 'warm',
      ending: 'Best regards,',
      automaticClosing: false,
    };
    expect(initialFrame(text, stored)).toEqual(stored);
  });

  it.each([
    ['an unknown greeting', { greeting: 'hey', opening: 'Hi,', closing: null, ending: '', automaticClosing: true }],
    [
      'an opening the text does not start with',
      { greeting: 'casual', opening: 'Hello,', closing: null, ending: '', automaticClosing: true },
    ],
    ['a missing flag', { greeting: null, opening: '', closing: null, ending: '' }],
  ])('detects the frame again for %s', (_name, stored) => {
    expect(initialFrame(text, stored)).toEqual({
      greeting: 'casual',
      opening: 'Hi,',
      closing: 'regards',
      ending: 'Best regards,',
      automaticClosing: false,
    });
  });
});
