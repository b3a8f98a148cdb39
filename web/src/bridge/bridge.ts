import { nativeCall, setNativeEventSink } from './native';

/** One delivered event, as every listener receives it. */
export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;
export type Unlisten = () => void;

const listeners = new Map<string, Map<number, EventHandler>>();
let nextListenerId = 1;
let sinkInstalled = false;

function dispatch(event: string, payload: unknown): void {
  const handlers = listeners.get(event);
  if (!handlers) return;
  for (const [id, handler] of [...handlers]) {
    try {
      handler({ event, id, payload });
    } catch {
      // One failing view must not keep the event from the others.
    }
  }
}

function ensureSink(): void {
  if (sinkInstalled) return;
  setNativeEventSink(dispatch);
  sinkInstalled = true;
}

/** Calls one of the program's commands; rejects with an Error whose message is the command's text. */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return nativeCall(command, args) as Promise<T>;
}

/**
 * Subscribes to an event. The handler is registered before the shell is asked,
 * so an event sent right after the shell registered it is not lost.
 */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>, target?: string): Promise<Unlisten> {
  ensureSink();
  const id = nextListenerId++;
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Map();
    listeners.set(event, handlers);
  }
  handlers.set(id, handler as EventHandler);
  const remove = (): void => {
    const current = listeners.get(event);
    current?.delete(id);
    if (current && current.size === 0) listeners.delete(event);
  };
  try {
    await invoke('plugin:event|listen', { event, target: target ?? null, handler: id });
  } catch (error) {
    remove();
    throw error;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    remove();
    invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => undefined);
  };
}

/** Sends an event to every window. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload: payload ?? null });
}

/** Sends an event to the window with the given label. */
export async function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit_to', { target: label, event, payload: payload ?? null });
}
