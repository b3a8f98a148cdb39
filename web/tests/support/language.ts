// Switching the interface language as the settings do, through the fake
// shell, with the renders the switch causes run before the test reads the page.
import { act } from 'preact/test-utils';
import { setUiLanguagePreference, type Language } from '../../src/foundation/language';
import { shell } from './fakeNative';

export async function switchLanguage(language: Language): Promise<void> {
  shell.on('set_ui_language_settings', (args) => ({ preference: args['preference'], language: args['language'] }));
  await act(async () => {
    await setUiLanguagePreference(language);
  });
}
