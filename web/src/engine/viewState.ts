import { emit, invoke } from '../bridge/bridge';
import { isSynchronisedMessage } from '../models/localMessages';
import type { MailMessage } from '../models/types';
import { normaliseViewState, type ViewState } from '../models/viewState';
import { isRecord } from '../foundation/errors';
import { isApp } from '../foundation/runMode';
import { readJson, VIEW_STATE_KEY } from '../foundation/storageKeys';
import { COMPOSED_MESSAGE } from '../foundation/windowMessages';

/** The view state the back end keeps; nothing in the browser preview. */
export async function readViewState(): Promise<ViewState | undefined> {
  if (!isApp) return undefined;
  const answer = await invoke('read_state');
  if (isRecord(answer) && Array.isArray(answer['messages'])) return normaliseViewState(answer);
  return undefined;
}

/** Saves the view state without the messages of synchronised accounts (the database keeps those). */
export async function saveViewState(state: unknown): Promise<void> {
  if (!isApp) return;
  const normalised = normaliseViewState(state);
  const messages = normalised.messages.filter((message: MailMessage) => !isSynchronisedMessage(message));
  await invoke('save_state', { state: { ...normalised, messages } });
}

export function readLocalViewState(): ViewState {
  return normaliseViewState(readJson(VIEW_STATE_KEY));
}

export async function openComposeWindow(): Promise<boolean> {
  if (isApp) {
    await invoke('open_compose');
    return true;
  }
  const url = new URL(window.location.href);
  url.search = '?compose=1';
  url.hash = '';
  const opened = window.open(url.toString(), 'quon-compose', 'width=1100,height=700');
  return opened !== null;
}

export async function announceComposedMessage(mail: MailMessage): Promise<void> {
  if (isApp) {
    await emit(COMPOSED_MESSAGE, mail);
    return;
  }
  const opener = window.opener as Window | null;
  opener?.postMessage({ type: COMPOSED_MESSAGE, mail }, window.location.origin);
}
