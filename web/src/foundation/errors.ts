import { shown, type UiText } from './language';

/**
 * A failure the interface words itself. It keeps the wording, so a view that
 * keeps the failure's text on screen rewords it when the language changes.
 */
export class WordedError extends Error {
  readonly text: () => string;
  constructor(text: () => string) {
    super(text());
    this.text = text;
  }
}

/**
 * The text a view keeps for a failure: the wording of the interface's own
 * failure, an Error's message or the value itself when it is a text (a
 * command's answer, in the language it was given in), else the fallback.
 */
export function errorUiText(error: unknown, fallback: UiText): UiText {
  if (error instanceof WordedError) return error.text;
  if (error instanceof Error) return error.message.trim() ? error.message : fallback;
  if (typeof error === 'string') return error.trim() ? error : fallback;
  return fallback;
}

/** The user-facing text of a failure, in the language of the moment. */
export function errorText(error: unknown, fallback: UiText): string {
  return shown(errorUiText(error, fallback));
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}
