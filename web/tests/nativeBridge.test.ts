import { afterEach, describe, expect, it } from 'vitest';
import { nativeCall } from '../src/bridge/native';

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
