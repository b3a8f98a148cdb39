import { emit, listen } from '../bridge/bridge';
import { isApp } from './runMode';
import { APPEARANCE_KEY, readJson, storageSet, VIEW_STATE_KEY } from './storageKeys';
import { APPEARANCE_MESSAGE } from './windowMessages';

export type Theme = 'light' | 'dark';

export interface Palettes {
  readonly light: 'lavender';
  readonly dark: 'graphite';
}

export interface Appearance {
  theme: Theme;
  palettes: Palettes;
}

export const PALETTES: Palettes = Object.freeze({ light: 'lavender', dark: 'graphite' });

/** The colour variables a view might have set inline; applying a theme clears them. */
export const COLOUR_VARIABLES = [
  '--bg',
  '--sidebar',
  '--list-bg',
  '--muted-bg',
  '--text',
  '--heading',
  '--muted',
  '--secondary',
  '--line',
  '--line-strong',
  '--accent',
  '--accent-text',
  '--accent-bg',
  '--accent-hover',
  '--accent-line',
  '--hover',
  '--on-accent',
  '--shadow',
  '--subtle-shadow',
  '--green',
  '--danger',
] as const;

export function normaliseTheme(value: unknown): Theme {
  return value === 'dark' ? 'dark' : 'light';
}

export function normaliseAppearance(value: unknown): Appearance {
  const theme = value !== null && typeof value === 'object' ? (value as { theme?: unknown }).theme : undefined;
  return { theme: normaliseTheme(theme), palettes: { ...PALETTES } };
}

/** The stored appearance: its own key, else the theme of the saved view state, else light. */
export function readAppearance(): Appearance {
  const stored = readJson(APPEARANCE_KEY);
  if (stored !== null && typeof stored === 'object' && !Array.isArray(stored)) return normaliseAppearance(stored);
  const state = readJson(VIEW_STATE_KEY);
  if (state !== null && typeof state === 'object' && !Array.isArray(state)) return normaliseAppearance(state);
  return normaliseAppearance(undefined);
}

export function applyAppearance(value: unknown): void {
  const root = globalThis.document?.documentElement;
  if (!root) return;
  const { theme, palettes } = normaliseAppearance(value);
  root.dataset['theme'] = theme;
  root.dataset['palette'] = palettes[theme];
  for (const name of COLOUR_VARIABLES) root.style.removeProperty(name);
  root.style.removeProperty('background-color');
  root.style.removeProperty('color');
  root.style.colorScheme = theme;
}

/** Applies, stores and announces an appearance (storage and announcement failures are ignored). */
export function setAppearance(value: unknown): Appearance {
  const appearance = normaliseAppearance(value);
  applyAppearance(appearance);
  storageSet(APPEARANCE_KEY, JSON.stringify(appearance));
  if (isApp) emit(APPEARANCE_MESSAGE, appearance).catch(() => undefined);
  return appearance;
}

/** Follows appearance changes made in any window; returns the stop function. */
export function watchAppearance(): () => void {
  applyAppearance(readAppearance());
  let stopped = false;
  let unlisten: (() => void) | null = null;
  const onStorage = (event: StorageEvent): void => {
    if (event.key === APPEARANCE_KEY) applyAppearance(readAppearance());
  };
  window.addEventListener('storage', onStorage);
  if (isApp) {
    listen(APPEARANCE_MESSAGE, (event) => applyAppearance(event.payload))
      .then((stop) => {
        if (stopped) {
          stop();
          return;
        }
        unlisten = stop;
        // A change made while the subscription was being set up is not lost.
        applyAppearance(readAppearance());
      })
      .catch(() => undefined);
  }
  return () => {
    stopped = true;
    window.removeEventListener('storage', onStorage);
    unlisten?.();
    unlisten = null;
  };
}
