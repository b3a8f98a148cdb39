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
