import { normaliseTheme, PALETTES, type Palettes, type Theme } from '../foundation/appearance';
import { isDemoMessage } from './localMessages';
import type { MailMessage } from './types';

export type MailboxOrder = 'date' | 'address-asc' | 'address-desc';
export type LayoutMode = 'auto' | 'manual';

export interface DesktopLayout {
  version: 1;
  sidebar: LayoutMode;
  list: LayoutMode;
}

export interface ViewState {
  messages: MailMessage[];
  demoRemoved: true;
  mailboxOrder: MailboxOrder;
  theme: Theme;
  palettes: Palettes;
  sidebarWidth: number;
  listWidth: number;
  desktopLayout: DesktopLayout;
  accountPreferences?: unknown;
  readerNotes?: unknown;
  [key: string]: unknown;
}

export const SIDEBAR_DEFAULT = 218;
export const LIST_DEFAULT = 370;
const SIDEBAR_RANGE = { min: 190, max: 300, step: 10 };
const LIST_RANGE = { min: 300, max: 520, step: 20 };

export function defaultViewState(): ViewState {
  return {
    messages: [],
    demoRemoved: true,
    mailboxOrder: 'date',
    theme: 'light',
    palettes: { ...PALETTES },
    sidebarWidth: SIDEBAR_DEFAULT,
    listWidth: LIST_DEFAULT,
    desktopLayout: { version: 1, sidebar: 'auto', list: 'auto' },
  };
}

export function normaliseMailboxOrder(value: unknown): MailboxOrder {
  return value === 'address-asc' || value === 'address-desc' ? value : 'date';
}

// The step is the resizer's; stored widths (the defaults among them) need not lie on it.
function clampWidth(value: number, range: { min: number; max: number; step: number }): number {
  return Math.min(range.max, Math.max(range.min, value));
}

function readMode(value: unknown): LayoutMode | undefined {
  return value === 'auto' || value === 'manual' ? value : undefined;
}

export function normaliseLayout(state: Partial<Record<string, unknown>>): {
  sidebarWidth: number;
  listWidth: number;
  desktopLayout: DesktopLayout;
} {
  const layout = state['desktopLayout'];
  const current =
    layout !== null && typeof layout === 'object' && (layout as { version?: unknown }).version === 1
      ? (layout as Record<string, unknown>)
      : undefined;
  let sidebar = state['sidebarWidth'];
  let list = state['listWidth'];
  if (!current) {
    // Defaults of the earlier layout.
    if (sidebar === 224) sidebar = SIDEBAR_DEFAULT;
    if (list === 364) list = LIST_DEFAULT;
  }
  const sidebarWidth =
    typeof sidebar === 'number' && Number.isFinite(sidebar) ? clampWidth(sidebar, SIDEBAR_RANGE) : SIDEBAR_DEFAULT;
  const listWidth = typeof list === 'number' && Number.isFinite(list) ? clampWidth(list, LIST_RANGE) : LIST_DEFAULT;
  const mode = (stored: unknown, width: number, fallback: number): LayoutMode => {
    if (current) {
      const value = readMode(stored);
      if (value === 'manual') return 'manual';
      if (value === 'auto') return 'auto';
      return width === fallback ? 'auto' : 'manual';
    }
    return width === fallback ? 'auto' : 'manual';
  };
  return {
    sidebarWidth,
    listWidth,
    desktopLayout: {
      version: 1,
      sidebar: mode(current?.['sidebar'], sidebarWidth, SIDEBAR_DEFAULT),
      list: mode(current?.['list'], listWidth, LIST_DEFAULT),
    },
  };
}

export function effectiveLayoutWidths(
  state: Pick<ViewState, 'sidebarWidth' | 'listWidth' | 'desktopLayout'>,
  viewportWidth: number,
  collapsed: boolean,
): { sidebarWidth: number; listWidth: number } {
  const narrow = viewportWidth <= 1200;
  const sidebarWidth = collapsed
    ? 64
    : state.desktopLayout.sidebar === 'auto'
      ? narrow
        ? 196
        : 218
      : state.sidebarWidth;
  const listWidth =
    state.desktopLayout.list === 'auto'
      ? narrow
        ? Math.min(LIST_DEFAULT, Math.round(viewportWidth * 0.33))
        : LIST_DEFAULT
      : state.listWidth;
  return { sidebarWidth, listWidth };
}

export function setLayoutWidth<S extends ViewState>(state: S, key: 'sidebarWidth' | 'listWidth', width: number): S {
  const range = key === 'sidebarWidth' ? SIDEBAR_RANGE : LIST_RANGE;
  const fallback = key === 'sidebarWidth' ? SIDEBAR_DEFAULT : LIST_DEFAULT;
  const value = Number.isFinite(width) ? clampWidth(width, range) : fallback;
  const side = key === 'sidebarWidth' ? 'sidebar' : 'list';
  return { ...state, [key]: value, desktopLayout: { ...state.desktopLayout, [side]: 'manual' } };
}

/** Removes the demonstration mailbox from a state, including the older workspace record. */
export function stripDemoData<S extends Record<string, unknown>>(state: S): S & { demoRemoved: true } {
  const own = Array.isArray(state['messages']) ? (state['messages'] as unknown[]) : [];
  const workspace = state['demoWorkspace'];
  const older =
    workspace !== null && typeof workspace === 'object' && Array.isArray((workspace as { messages?: unknown }).messages)
      ? (workspace as { messages: unknown[] }).messages
      : [];
  const seen = new Set<string>();
  const messages: MailMessage[] = [];
  for (const item of [...own, ...older]) {
    if (item === null || typeof item !== 'object') continue;
    const message = item as MailMessage;
    if (typeof message.id !== 'string' || isDemoMessage(message) || seen.has(message.id)) continue;
    seen.add(message.id);
    messages.push(message);
  }
  const { demoWorkspace: _dropped, ...rest } = state as Record<string, unknown>;
  void _dropped;
  const result: Record<string, unknown> = { ...rest, messages, demoRemoved: true };
  const preferences = result['accountPreferences'];
  if (preferences !== null && typeof preferences === 'object' && !Array.isArray(preferences)) {
    const usage = (preferences as Record<string, unknown>)['usage'];
    if (usage !== null && typeof usage === 'object' && !Array.isArray(usage)) {
      const kept = Object.fromEntries(
        Object.entries(usage as Record<string, unknown>).filter(([key]) => !key.startsWith('demo-account:')),
      );
      result['accountPreferences'] = { ...(preferences as Record<string, unknown>), usage: kept };
    }
  }
  return result as S & { demoRemoved: true };
}

/**
 * Reads a stored view state: an object with a `messages` list is merged over
 * the defaults and normalised; anything else gives the defaults.
 */
export function normaliseViewState(value: unknown): ViewState {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return defaultViewState();
  const stored = value as Record<string, unknown>;
  if (!Array.isArray(stored['messages'])) return defaultViewState();
  const merged: Record<string, unknown> = { ...defaultViewState(), ...stored };
  merged['theme'] = normaliseTheme(stored['theme']);
  merged['palettes'] = { ...PALETTES };
  merged['mailboxOrder'] = normaliseMailboxOrder(stored['mailboxOrder']);
  Object.assign(merged, normaliseLayout(stored));
  return stripDemoData(merged) as ViewState;
}
