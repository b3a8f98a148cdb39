import { nativeCall, nativeStream, setNativeEventSink } from './native';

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

/** How long the page works on arriving text before it lets other work (paint, input) in. */
const TEXT_SLICE_MS = 12;

/**
 * Calls a command whose answer is large and takes its JSON text piece by piece
 * as it arrives (`onText` gets each decoded piece; a character is never split
 * between two). Rejects when the answer cannot be taken this way or breaks off;
 * the pieces given until then are not a whole answer.
 */
export async function invokeText(
  command: string,
  args: Record<string, unknown>,
  onText: (piece: string) => void,
): Promise<void> {
  const reader = (await nativeStream(command, args)).getReader();
  const decoder = new TextDecoder('utf-8', { fatal: true });
  try {
    let slice = Date.now();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const piece = decoder.decode(value, { stream: true });
      if (piece) onText(piece);
      // Pieces already waiting resolve at once: without a pause now and then
      // the page could neither paint nor take a click until the last one.
      if (Date.now() - slice >= TEXT_SLICE_MS) {
        await new Promise((resolve) => setTimeout(resolve, 0));
        slice = Date.now();
      }
    }
    const rest = decoder.decode();
    if (rest) onText(rest);
  } finally {
    reader.releaseLock();
  }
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
