// Switching the interface language as the settings do, through the fake
// shell, with the renders the switch causes run before the test reads the page.
import { act } from 'preact/test-utils';
import { expect } from 'vitest';
import { setUiLanguagePreference, type Language } from '../../src/foundation/language';
import { shell } from './fakeNative';

export async function switchLanguage(language: Language): Promise<void> {
  shell.on('set_ui_language_settings', (args) => ({ preference: args['preference'], language: args['language'] }));
  await act(async () => {
    await setUiLanguagePreference(language);
  });
}

/** The language a text is shown in first, and the one switched to while it is on screen. */
export interface Switch {
  before: Language;
  after: Language;
}

/** Each case twice: shown in Polish and switched to English, and the other way round. */
export function bothWays<T extends object>(cases: readonly T[]): Array<T & Switch> {
  return cases.flatMap((item) => [
    { ...item, before: 'pl' as const, after: 'en' as const },
    { ...item, before: 'en' as const, after: 'pl' as const },
  ]);
}

/**
 * Puts a text on screen in `before` (`make`), switches to `after` and expects
 * what `shown` reads to be the text in each language in turn. The tests'
 * English is back afterwards.
 */
export async function expectSwitched(
  item: Switch & Record<Language, string>,
  make: () => Promise<unknown>,
  shown: () => string,
): Promise<void> {
  await switchLanguage(item.before);
  try {
    await make();
    expect(shown()).toBe(item[item.before]);
    await switchLanguage(item.after);
    expect(shown()).toBe(item[item.after]);
  } finally {
    await switchLanguage('en');
  }
}
