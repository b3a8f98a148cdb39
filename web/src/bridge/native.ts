/*
 * The page side of the native bridge, and the only module that touches it.
 *
 * Contract with the desktop shell (see web/BRIDGE.md):
 *
 *  - Commands: the page calls
 *        window.webkit.messageHandlers.velmora.postMessage({ cmd, args })
 *    where `cmd` is the command name and `args` a plain JSON object. The shell
 *    answers through the script-message reply with one JSON object, or with
 *    that object's JSON text (a string), which the page parses:
 *        { ok: <any JSON value> }   on success (null is a valid value)
 *        { error: "<user text>" }   on failure
 *    A rejected reply promise (the shell's error-message reply) counts as an
 *    error with that message.
 *
 *  - Events: the shell calls the page function
 *        globalThis.__velmoraEmit(eventName, payload)
 *    with both arguments passed as values (never pasted into source text).
 *    The page fans the event out to its own listeners.
 *
 *  - Large answers: the page may add `stream: true` to a command message;
 *    the shell then answers { ok: { stream: "<token>" } } and the page fetches
 *    ANSWER_PATH + token from its own origin once, within seconds. The body is
 *    the answer's JSON text, written as the command produces it.
 *
 *  - Page ready: after its first render a page posts { cmd: "__velmora_ready",
 *    args: {} } once; the shell uses it for its load watchdog.
 *
 * Tests replace this whole module with a fake; nothing else may read
 * `window.webkit` or define `__velmoraEmit`.
 */

export interface NativeMessage {
  cmd: string;
  args: Record<string, unknown>;
  /** Asks for the answer by token, to be fetched from the page's own origin. */
  stream?: boolean;
}

interface MessageHandler {
  postMessage(message: NativeMessage): Promise<unknown> | unknown;
}

export type NativeEventSink = (event: string, payload: unknown) => void;

export const PAGE_READY_COMMAND = '__velmora_ready';

function messageHandler(): MessageHandler | undefined {
  const webkit = (globalThis as { webkit?: { messageHandlers?: Record<string, unknown> } }).webkit;
  const handler = webkit?.messageHandlers?.['velmora'];
  if (handler && typeof (handler as MessageHandler).postMessage === 'function') {
    return handler as MessageHandler;
  }
  return undefined;
}

/** True when the page runs inside the desktop shell. */
export function hasNativeBridge(): boolean {
  return messageHandler() !== undefined;
}

function failure(text: unknown): Error {
  return new Error(typeof text === 'string' ? text : '');
}

/**
 * Whether the window now shows another document than this code's own: the
 * page was reloaded or left while some of its work was still under way (a
 * streamed answer breaks off then, and its read asks again). Its code can go
 * on running, and `window` reaches the new page: a key listener it adds on an
 * answer's re-render would take the new page's keys.
 */
function pageLeft(): boolean {
  return window.document !== document;
}

/** What a left page gets from the shell: nothing, so that none of its work goes on. */
const NEVER = new Promise<never>(() => undefined);

/**
 * Posts one command message; resolves with the `ok` value, rejects with an
 * Error carrying the shell's text. A page that has been left neither sends
 * nor takes answers: its calls never settle (a rejection would run its error
 * paths instead).
 */
async function post(message: NativeMessage): Promise<unknown> {
  if (pageLeft()) return NEVER;
  const handler = messageHandler();
  if (!handler) throw failure('');
  let reply: unknown;
  try {
    reply = await handler.postMessage(message);
  } catch (error) {
    if (pageLeft()) return NEVER;
    throw failure(error instanceof Error ? error.message : error);
  }
  if (pageLeft()) return NEVER;
  // Parsed here: a large answer crosses from the shell far sooner as text.
  if (typeof reply === 'string') {
    try {
      reply = JSON.parse(reply) as unknown;
    } catch {
      throw failure('');
    }
  }
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) throw failure('');
  if (Object.prototype.hasOwnProperty.call(reply, 'error')) {
    throw failure((reply as { error: unknown }).error);
  }
  if (Object.prototype.hasOwnProperty.call(reply, 'ok')) return (reply as { ok: unknown }).ok;
  throw failure('');
}

/** Sends one command; resolves with the `ok` value, rejects with an Error carrying the shell's text. */
export function nativeCall(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  return post({ cmd, args });
}

/** Where the page fetches an answer by its one-time token (same origin as the page). */
export const ANSWER_PATH = '/__velmora/answer/';

/**
 * Sends one command whose answer the page takes from its own origin: the shell
 * answers with a one-time token, and the answer's JSON text (the `ok` value's
 * text, as UTF-8) is the body fetched with it, arriving in pieces as the
 * command writes it. Rejects when the token or the fetch is refused; a body
 * that breaks off errors while it is read.
 */
export async function nativeStream(cmd: string, args: Record<string, unknown>): Promise<ReadableStream<Uint8Array>> {
  const ok = await post({ cmd, args, stream: true });
  const token = ok !== null && typeof ok === 'object' ? (ok as { stream?: unknown }).stream : undefined;
  if (typeof token !== 'string' || !/^[0-9a-f]+$/.test(token)) throw failure('');
  const response = await fetch(ANSWER_PATH + token, { cache: 'no-store' });
  if (!response.ok || !response.body) throw failure('');
  return response.body;
}

/** Installs the function through which the shell delivers events; a second call replaces the sink. */
export function setNativeEventSink(sink: NativeEventSink): void {
  Object.defineProperty(globalThis, '__velmoraEmit', {
    configurable: true,
    writable: false,
    value: (event: unknown, payload: unknown) => {
      if (typeof event !== 'string') return;
      sink(event, payload);
    },
  });
}

/** Tells the shell that the page has rendered; failures are of no interest to the page. */
export function signalPageReady(): void {
  const handler = messageHandler();
  if (!handler) return;
  try {
    void Promise.resolve(handler.postMessage({ cmd: PAGE_READY_COMMAND, args: {} })).catch(() => undefined);
  } catch {
    /* the watchdog reloads the page if this never arrives */
  }
}
