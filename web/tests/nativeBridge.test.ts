import { afterEach, describe, expect, it, vi } from 'vitest';
import { nativeCall, nativeStream } from '../src/bridge/native';

type Reply = unknown | (() => Promise<unknown>);

function shellAnswering(reply: Reply): void {
  (globalThis as { webkit?: unknown }).webkit = {
    messageHandlers: {
      velmora: {
        postMessage: () => (typeof reply === 'function' ? (reply as () => Promise<unknown>)() : Promise.resolve(reply)),
      },
    },
  };
}

afterEach(() => {
  delete (globalThis as { webkit?: unknown }).webkit;
  vi.unstubAllGlobals();
});

describe('nativeCall', () => {
  it('takes the reply as an object or as its JSON text', async () => {
    const cases: Array<[Reply, unknown]> = [
      [{ ok: { n: [1, 2] } }, { n: [1, 2] }],
      ['{"ok":{"n":[1,2]}}', { n: [1, 2] }],
      ['{"ok":"Za\\u017c\\u00f3\\u0142\\u0107 \\ud83d\\udce7"}', 'Zażółć 📧'],
      ['{"ok":null}', null],
      // A text answer is parsed once: a string inside stays a string.
      ['{"ok":"{\\"ok\\":1}"}', '{"ok":1}'],
    ];
    for (const [reply, want] of cases) {
      shellAnswering(reply);
      await expect(nativeCall('cmd', {})).resolves.toEqual(want);
    }
  });

  it('turns errors, rejections and unreadable replies into errors', async () => {
    const cases: Array<[Reply, string]> = [
      ['{"error":"Nope."}', 'Nope.'],
      [{ error: 'Nope.' }, 'Nope.'],
      [() => Promise.reject(new Error('rejected')), 'rejected'],
      ['{"ok":', ''],
      ['"ok"', ''],
      ['[1]', ''],
      ['null', ''],
    ];
    for (const [reply, text] of cases) {
      shellAnswering(reply);
      await expect(nativeCall('cmd', {})).rejects.toThrow(text === '' ? /^$/ : text);
    }
  });
});

describe('nativeStream', () => {
  it('asks for a token and fetches the answer from the own origin with it, once', async () => {
    const posted: unknown[] = [];
    (globalThis as { webkit?: unknown }).webkit = {
      messageHandlers: {
        velmora: {
          postMessage: (message: unknown) => {
            posted.push(message);
            return Promise.resolve('{"ok":{"stream":"0a1b"}}');
          },
        },
      },
    };
    const fetched: unknown[][] = [];
    vi.stubGlobal('fetch', (...args: unknown[]) => {
      fetched.push(args);
      return Promise.resolve(new Response('{"accounts":[]}'));
    });
    const body = await nativeStream('read_real_mail', {});
    expect(await new Response(body).text()).toBe('{"accounts":[]}');
    expect(posted).toEqual([{ cmd: 'read_real_mail', args: {}, stream: true }]);
    expect(fetched).toEqual([['/__velmora/answer/0a1b', { cache: 'no-store' }]]);
  });

  it('rejects an error, a reply without a token, a token that could leave the path, and a refused fetch', async () => {
    vi.stubGlobal('fetch', () => Promise.resolve(new Response('', { status: 404 })));
    const cases: Reply[] = [
      '{"error":"Nope."}',
      '{"ok":{"accounts":[]}}',
      '{"ok":{"stream":"../index.html"}}',
      '{"ok":{"stream":"0a1b"}}',
    ];
    for (const reply of cases) {
      shellAnswering(reply);
      await expect(nativeStream('read_real_mail', {}), String(reply)).rejects.toThrow();
    }
  });
});

describe('a page that has been left', () => {
  // A reload or a navigation while a call is under way: this code keeps
  // running, but the window already shows another document. Whatever it got
  // now would go on with work (a re-render, a key listener added through
  // `window`) on a page that is not its own.
  function leavePage(): void {
    vi.stubGlobal('window', { document: document.implementation.createHTMLDocument('next page') });
  }

  async function settles(promise: Promise<unknown>): Promise<boolean> {
    let settled = false;
    promise.then(
      () => (settled = true),
      () => (settled = true),
    );
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
    return settled;
  }

  it('takes no answer, a refusal or a failure that arrives after it was left', async () => {
    const replies: Array<() => Promise<unknown>> = [
      () => Promise.resolve('{"ok":{"messages":[]}}'),
      () => Promise.resolve('{"error":"Nope."}'),
      () => Promise.reject(new Error('gone')),
      () => Promise.resolve('{"ok":{"stream":"0a1b"}}'),
    ];
    for (const [index, reply] of replies.entries()) {
      let answer: () => void = () => undefined;
      const arrived = new Promise<void>((resolve) => (answer = resolve));
      shellAnswering(() => arrived.then(reply));
      const call = index === 3 ? nativeStream('read_real_mail', {}) : nativeCall('read_real_mail', {});
      leavePage();
      answer();
      expect(await settles(call), String(index)).toBe(false);
      vi.unstubAllGlobals();
    }
  });

  it('sends nothing more: the read that broke off is not asked for again', async () => {
    const posted: unknown[] = [];
    shellAnswering(() => Promise.resolve('{"ok":{"messages":[]}}'));
    const handler = (
      globalThis as unknown as { webkit: { messageHandlers: { velmora: { postMessage: (m: unknown) => unknown } } } }
    ).webkit.messageHandlers.velmora;
    const post = handler.postMessage;
    handler.postMessage = (message: unknown) => {
      posted.push(message);
      return post(message);
    };
    leavePage();
    expect(await settles(nativeCall('read_real_mail', {}))).toBe(false);
    expect(await settles(nativeStream('read_real_mail', {}))).toBe(false);
    expect(posted).toEqual([]);
  });
});
