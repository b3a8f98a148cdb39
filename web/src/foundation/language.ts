import { useEffect, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge/bridge';
import { isApp } from './runMode';
import { readJson, storageGet, storageSet, UI_LANGUAGE_KEY } from './storageKeys';

export type LanguagePreference = 'pl' | 'en' | 'system';
export type Language = 'pl' | 'en';
export type Locale = 'pl-PL' | 'en-GB';

export interface UiLanguage {
  readonly preference: LanguagePreference;
  readonly language: Language;
  readonly locale: Locale;
}

export interface LanguagePair {
  preference: LanguagePreference;
  language: Language;
}

const PREFERENCES: readonly string[] = ['pl', 'en', 'system'];
const LANGUAGES: readonly string[] = ['pl', 'en'];

export function isLanguagePreference(value: unknown): value is LanguagePreference {
  return typeof value === 'string' && PREFERENCES.includes(value);
}

/** A pair is valid when the preference is "system" or names the language itself. */
export function isLanguagePair(value: unknown): value is LanguagePair {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const { preference, language } = value as { preference?: unknown; language?: unknown };
  if (!isLanguagePreference(preference)) return false;
  if (typeof language !== 'string' || !LANGUAGES.includes(language)) return false;
  return preference === 'system' || preference === language;
}

function makeUiLanguage(pair: LanguagePair): UiLanguage {
  return Object.freeze({
    preference: pair.preference,
    language: pair.language,
    locale: pair.language === 'en' ? 'en-GB' : 'pl-PL',
  });
}

function systemLanguage(): Language {
  const nav = globalThis.navigator;
  const first = nav?.languages?.[0] ?? nav?.language ?? '';
  const base = first.toLowerCase().split(/[-_]/)[0] ?? '';
  return base === 'pl' ? 'pl' : 'en';
}

function resolveLanguage(preference: LanguagePreference): Language {
  return preference === 'system' ? systemLanguage() : preference;
}

/** The settings stored in this origin, read as the initial language rules say. */
function readInitialSettings(): LanguagePair {
  const text = storageGet(UI_LANGUAGE_KEY);
  let preference: LanguagePreference = 'system';
  let storedPair: LanguagePair | undefined;
  if (text !== null) {
    if (isLanguagePreference(text)) {
      preference = text;
    } else {
      const value = readJson(UI_LANGUAGE_KEY);
      if (isLanguagePreference(value)) preference = value;
      else if (isLanguagePair(value)) {
        preference = value.preference;
        storedPair = value;
      }
    }
  }
  if (storedPair && isApp) return { preference: storedPair.preference, language: storedPair.language };
  return { preference, language: resolveLanguage(preference) };
}

let uiLanguage: UiLanguage = makeUiLanguage(readInitialSettings());
const subscribers = new Set<(value: UiLanguage) => void>();

let changeCounter = 0;
let requestNumber = 0;
let settingsInProgress = 0;
let refreshDue = false;
let settingsChain: Promise<unknown> = Promise.resolve();
let startPromise: Promise<void> | null = null;
let browserListenersInstalled = false;

export function getUiLanguage(): UiLanguage {
  return uiLanguage;
}

export function currentLocale(): Locale {
  return uiLanguage.locale;
}

/** Picks the English text when the interface is English, else the Polish one. */
export function t(polish: string, english: string): string {
  return uiLanguage.language === 'en' ? english : polish;
}

/**
 * A text a view keeps on screen until something replaces it (an error line, a
 * notice). The interface's own texts are kept as the function that words them
 * (`() => t(…)`), so the text on screen follows a language switch; a text that
 * came in one language only (a command's answer) is kept as it came.
 */
export type UiText = string | (() => string);

/** The text in the language of the moment. */
export function shown(text: UiText): string {
  return typeof text === 'function' ? text() : text;
}

export function subscribeUiLanguage(listener: (value: UiLanguage) => void): () => void {
  subscribers.add(listener);
  return () => subscribers.delete(listener);
}

function applySettings(pair: LanguagePair): void {
  const root = globalThis.document?.documentElement;
  if (root) {
    root.lang = pair.language;
    root.dir = 'ltr';
  }
  if (pair.preference === uiLanguage.preference && pair.language === uiLanguage.language) return;
  uiLanguage = makeUiLanguage(pair);
  for (const listener of [...subscribers]) listener(uiLanguage);
}

function storeSettings(pair: LanguagePair): boolean {
  return storageSet(UI_LANGUAGE_KEY, JSON.stringify({ preference: pair.preference, language: pair.language }));
}

function storeAndApply(pair: LanguagePair): void {
  storeSettings(pair);
  applySettings(pair);
}

async function refreshFromBackend(): Promise<void> {
  if (!isApp) return;
  const counter = changeCounter;
  const answer = await invoke('read_ui_language_settings');
  if (counter !== changeCounter || settingsInProgress > 0) return;
  if (isLanguagePair(answer)) storeAndApply(answer);
}

function refreshOrDefer(): void {
  if (settingsInProgress > 0) {
    refreshDue = true;
    return;
  }
  refreshFromBackend().catch(() => undefined);
}

function onBackendLanguage(payload: unknown): void {
  if (!isLanguagePair(payload)) return;
  changeCounter += 1;
  if (settingsInProgress > 0) {
    refreshDue = true;
    return;
  }
  storeAndApply(payload);
}

function onStorage(event: StorageEvent): void {
  if (event.key !== UI_LANGUAGE_KEY || event.newValue === null || event.newValue === event.oldValue) return;
  let value: unknown;
  try {
    value = JSON.parse(event.newValue);
  } catch {
    return;
  }
  if (!isLanguagePair(value)) return;
  changeCounter += 1;
  if (isApp) {
    refreshOrDefer();
  } else if (settingsInProgress === 0) {
    applySettings(value);
  }
}

function onBrowserLanguageChange(): void {
  if (uiLanguage.preference !== 'system') return;
  setUiLanguagePreference('system').catch(() => undefined);
}

function installBrowserListeners(): void {
  if (browserListenersInstalled || typeof window === 'undefined') return;
  browserListenersInstalled = true;
  window.addEventListener('storage', onStorage);
  window.addEventListener('languagechange', onBrowserLanguageChange);
}

/** Brings the page's language in line with the back end; the page renders whether or not this succeeds. */
export function startUiLanguage(): Promise<void> {
  if (startPromise) return startPromise;
  const run = (async () => {
    applySettings(readInitialSettings());
    installBrowserListeners();
    const counter = changeCounter;
    if (!isApp) return;
    await listen('velmora:language', (event) => onBackendLanguage(event.payload));
    if (counter !== changeCounter || settingsInProgress > 0) return;
    const answer = await invoke('read_ui_language_settings');
    if (answer === null || answer === undefined) {
      await setUiLanguagePreference(uiLanguage.preference);
      return;
    }
    if (!isLanguagePair(answer)) throw new Error('Invalid application language settings.');
    // The user may have changed the language while the question was out.
    if (counter !== changeCounter || settingsInProgress > 0) return;
    storeAndApply(answer);
  })();
  startPromise = run;
  run.catch(() => {
    if (startPromise === run) startPromise = null;
  });
  return run;
}

function settingsFailure(): Error {
  return new Error(t('Nieprawidłowe ustawienia języka aplikacji.', 'Invalid application language settings.'));
}

/** Changes the preference; settings run one after another and only the newest one is applied. */
export function setUiLanguagePreference(preference: LanguagePreference): Promise<UiLanguage> {
  if (!isLanguagePreference(preference)) throw new Error('Invalid UI language preference');
  const request = ++requestNumber;
  changeCounter += 1;
  settingsInProgress += 1;
  const run = settingsChain.then(async () => {
    try {
      const language = resolveLanguage(preference);
      const answer: unknown = isApp
        ? await invoke('set_ui_language_settings', { preference, language })
        : { preference, language };
      if (!isLanguagePair(answer) || answer.preference !== preference) throw settingsFailure();
      if (request === requestNumber) {
        const stored = storeSettings(answer);
        if (!stored && !isApp) throw settingsFailure();
        applySettings(answer);
      }
      return uiLanguage;
    } finally {
      settingsInProgress -= 1;
      if (settingsInProgress === 0 && refreshDue && isApp) {
        refreshDue = false;
        refreshFromBackend().catch(() => undefined);
      }
    }
  });
  settingsChain = run.catch(() => undefined);
  return run;
}

/** Re-renders the calling component on every language change. */
export function useUiLanguage(): UiLanguage {
  const [value, setValue] = useState(uiLanguage);
  useEffect(() => {
    setValue(uiLanguage);
    return subscribeUiLanguage(setValue);
  }, []);
  return value;
}
