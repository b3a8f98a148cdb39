// Stands in for src/bridge/native.ts: commands go to handlers registered by the test,
// events are delivered the way the shell delivers them.
import type { NativeEventSink } from '../../src/bridge/native';

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

class FakeShell {
  app = true;
  calls: Call[] = [];
  private handlers = new Map<string, CommandHandler>();
  /** Answers taken by token: the pieces of the body (bytes or text), or an error at that place. */
  private streams = new Map<string, (args: Record<string, unknown>) => Array<Uint8Array | string | Error>>();
  private sink: NativeEventSink | null = null;
  readySignals = 0;

  reset(): void {
    this.app = true;
    this.calls = [];
    this.handlers.clear();
    this.streams.clear();
    this.readySignals = 0;
  }

  /** A handler may return a value, a promise, or throw (string or Error) to fail the command. */
  on(cmd: string, handler: CommandHandler): void {
    this.handlers.set(cmd, handler);
  }

  /** Lets `cmd` be taken by token; without this the shell refuses the token as an older shell would. */
  onStream(cmd: string, pieces: (args: Record<string, unknown>) => Array<Uint8Array | string | Error>): void {
    this.streams.set(cmd, pieces);
  }

  async stream(cmd: string, args: Record<string, unknown>): Promise<ReadableStream<Uint8Array>> {
    const make = this.streams.get(cmd);
    if (!make) throw new Error('');
    this.calls.push({ cmd, args });
    const pieces = make(args);
    const encoder = new TextEncoder();
    return new ReadableStream<Uint8Array>({
      pull(controller) {
        const next = pieces.shift();
        if (next === undefined) controller.close();
        else if (next instanceof Error) controller.error(next);
        else controller.enqueue(typeof next === 'string' ? encoder.encode(next) : next);
      },
    });
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  /** The shell sending an event to this page. */
  fire(event: string, payload: unknown): void {
    this.sink?.(event, payload);
  }

  async call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (!handler) {
      if (cmd.startsWith('plugin:event|')) return null;
      throw new Error(`no handler for ${cmd}`);
    }
    try {
      return await handler(args);
    } catch (error) {
      throw new Error(error instanceof Error ? error.message : String(error));
    }
  }

  setSink(sink: NativeEventSink): void {
    this.sink = sink;
  }
}

// One shell for every copy of this module (tests that reload modules get new copies).
const holder = globalThis as { __velmoraFakeShell?: FakeShell };
export const shell: FakeShell = (holder.__velmoraFakeShell ??= new FakeShell());

export const PAGE_READY_COMMAND = '__velmora_ready';
export const hasNativeBridge = (): boolean => shell.app;
export const nativeCall = (cmd: string, args: Record<string, unknown>): Promise<unknown> => shell.call(cmd, args);
export const ANSWER_PATH = '/__velmora/answer/';
export const nativeStream = (cmd: string, args: Record<string, unknown>): Promise<ReadableStream<Uint8Array>> =>
  shell.stream(cmd, args);
export const setNativeEventSink = (sink: NativeEventSink): void => shell.setSink(sink);
export const signalPageReady = (): void => {
  shell.readySignals += 1;
};

/** A promise whose settling the test controls. */
export function deferred<T = unknown>(): {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
} {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending promise callback run. */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
