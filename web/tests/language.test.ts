import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type * as FakeNative from './support/fakeNative';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

type Language = typeof import('../src/foundation/language');

function setBrowserLanguages(languages: string[]): void {
  Object.defineProperty(window.navigator, 'languages', { value: languages, configurable: true });
}

/** Loads the language foundation afresh, as a page does when it loads. */
async function load(options: { app: boolean; stored?: string; browser?: string[] }) {
  vi.resetModules();
  localStorage.clear();
  if (options.stored !== undefined) localStorage.setItem('velmora-ui-language-v1', options.stored);
  setBrowserLanguages(options.browser ?? ['pl-PL']);
  const fake = (await import('./support/fakeNative')) as typeof FakeNative;
  fake.shell.reset();
  fake.shell.app = options.app;
  const language = (await import('../src/foundation/language')) as Language;
  return { shell: fake.shell, deferred: fake.deferred, settle: fake.settle, language };
}

beforeEach(() => {
  document.documentElement.removeAttribute('lang');
});

afterEach(() => {
  vi.useRealTimers();
});

describe('initial language', () => {
  it.each([
    ['nothing stored, Polish browser', false, undefined, ['pl-PL'], 'system', 'pl'],
    ['nothing stored, German browser', false, undefined, ['de-DE'], 'system', 'en'],
    ['bare "system", Polish browser', false, 'system', ['pl-PL'], 'system', 'pl'],
    ['bare "en"', false, 'en', ['pl-PL'], 'en', 'en'],
    ['pair en/pl is invalid', false, '{"preference":"en","language":"pl"}', ['de-DE'], 'system', 'en'],
    ['unreadable JSON', false, '{oops', ['pl_PL'], 'system', 'pl'],
    [
      'system pair in the preview follows the browser',
      false,
      '{"preference":"system","language":"pl"}',
      ['en-US'],
      'system',
      'en',
    ],
    [
      'system pair in the app keeps its language',
      true,
      '{"preference":"system","language":"pl"}',
      ['en-US'],
      'system',
      'pl',
    ],
  ])('%s', async (_name, app, stored, browser, preference, language) => {
    const { language: ui } = await load({ app, stored, browser });
    expect(ui.getUiLanguage()).toMatchObject({ preference, language, locale: language === 'en' ? 'en-GB' : 'pl-PL' });
    expect(ui.t('Odebrane', 'Inbox')).toBe(language === 'en' ? 'Inbox' : 'Odebrane');
    expect(Object.isFrozen(ui.getUiLanguage())).toBe(true);
  });
});

describe('start-up with the back end', () => {
  it('subscribes, reads the settings and stores them', async () => {
    const { shell, language } = await load({ app: true });
    shell.on('read_ui_language_settings', () => ({ preference: 'en', language: 'en' }));
    await language.startUiLanguage();
    expect(shell.calls.map((c) => c.cmd)).toEqual(['plugin:event|listen', 'read_ui_language_settings']);
    expect(shell.callsOf('plugin:event|listen')[0]).toMatchObject({ event: 'velmora:language' });
    expect(language.getUiLanguage().language).toBe('en');
    expect(document.documentElement.lang).toBe('en');
    expect(JSON.parse(localStorage.getItem('velmora-ui-language-v1') ?? '')).toEqual({
      preference: 'en',
      language: 'en',
    });
  });

  it('sends the local preference when the back end answers null, and retries after a failure', async () => {
    const { shell, language } = await load({ app: true, stored: 'pl' });
    shell.on('read_ui_language_settings', () => {
      throw 'not now';
    });
    await expect(language.startUiLanguage()).rejects.toThrow('not now');
    expect(language.getUiLanguage().language).toBe('pl');
    shell.on('read_ui_language_settings', () => null);
    shell.on('set_ui_language_settings', (args) => args);
    await language.startUiLanguage();
    expect(shell.callsOf('set_ui_language_settings')).toEqual([{ preference: 'pl', language: 'pl' }]);
  });

  it('follows "velmora:language" from another window without a reload', async () => {
    const { shell, language } = await load({ app: true });
    shell.on('read_ui_language_settings', () => ({ preference: 'pl', language: 'pl' }));
    await language.startUiLanguage();
    const seen: string[] = [];
    language.subscribeUiLanguage((value) => seen.push(value.language));
    shell.fire('velmora:language', { preference: 'en', language: 'pl' }); // invalid pair: ignored
    shell.fire('velmora:language', { preference: 'system', language: 'en' });
    expect(seen).toEqual(['en']);
    expect(language.currentLocale()).toBe('en-GB');
  });
});

describe('changing the preference', () => {
  it('runs two quick changes one after the other and applies only the second', async () => {
    const { shell, language, deferred, settle } = await load({ app: true });
    const answers: Array<ReturnType<typeof deferred>> = [];
    shell.on('set_ui_language_settings', () => {
      const answer = deferred();
      answers.push(answer);
      return answer.promise;
    });
    const applied: string[] = [];
    language.subscribeUiLanguage((value) => applied.push(value.preference));
    const first = language.setUiLanguagePreference('pl');
    const second = language.setUiLanguagePreference('en');
    await settle();
    expect(shell.callsOf('set_ui_language_settings')).toEqual([{ preference: 'pl', language: 'pl' }]);
    answers[0]?.resolve({ preference: 'pl', language: 'pl' });
    await first;
    await settle();
    expect(shell.callsOf('set_ui_language_settings')).toHaveLength(2);
    expect(localStorage.getItem('velmora-ui-language-v1')).toBeNull();
    answers[1]?.resolve({ preference: 'en', language: 'en' });
    await second;
    expect(applied).toEqual(['en']);
    expect(JSON.parse(localStorage.getItem('velmora-ui-language-v1') ?? '')).toEqual({
      preference: 'en',
      language: 'en',
    });
  });

  it('refuses an answer that does not match the request, and a bad preference', async () => {
    const { shell, language } = await load({ app: true, browser: ['en-GB'] });
    shell.on('set_ui_language_settings', () => ({ preference: 'system', language: 'en' }));
    await expect(language.setUiLanguagePreference('en')).rejects.toThrow('Invalid application language settings.');
    expect(() => language.setUiLanguagePreference('de' as 'en')).toThrow('Invalid UI language preference');
  });

  it('defers an event that arrives during a setting and refreshes once afterwards', async () => {
    const { shell, language, deferred, settle } = await load({ app: true });
    const answer = deferred();
    shell.on('set_ui_language_settings', () => answer.promise);
    shell.on('read_ui_language_settings', () => ({ preference: 'system', language: 'pl' }));
    await language.startUiLanguage();
    const change = language.setUiLanguagePreference('en');
    shell.fire('velmora:language', { preference: 'pl', language: 'pl' });
    expect(language.getUiLanguage().language).toBe('pl');
    answer.resolve({ preference: 'en', language: 'en' });
    await change;
    await settle();
    expect(shell.callsOf('read_ui_language_settings')).toHaveLength(2);
    expect(language.getUiLanguage()).toMatchObject({ preference: 'system', language: 'pl' });
  });

  it('in the preview resolves locally and follows other tabs through storage events', async () => {
    const { shell, language } = await load({ app: false, browser: ['de-DE'] });
    await language.startUiLanguage();
    await expect(language.setUiLanguagePreference('pl')).resolves.toMatchObject({ language: 'pl' });
    expect(shell.calls).toEqual([]);
    const event = new StorageEvent('storage', {
      key: 'velmora-ui-language-v1',
      oldValue: '{"preference":"pl","language":"pl"}',
      newValue: '{"preference":"system","language":"en"}',
    });
    window.dispatchEvent(event);
    expect(language.getUiLanguage()).toMatchObject({ preference: 'system', language: 'en' });
  });
});
