import { beforeEach, describe, expect, it, vi } from 'vitest';
import { shell } from './support/fakeNative';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { MAIL_LINK_EVENT, frameFragment, onMailLink } = await import('../src/reader/mailLinks');

beforeEach(() => shell.reset());

describe('links handed back by the shell', () => {
  it('go to the message shown last, then to the others, and stop when none is shown', async () => {
    const seen: string[] = [];
    const stopFirst = onMailLink((url) => (seen.push(`first ${url}`), true));
    const stopSecond = onMailLink((url) => (seen.push(`second ${url}`), url.startsWith('mailto:')));
    await vi.waitFor(() => expect(shell.callsOf('plugin:event|listen')).toHaveLength(1));

    shell.fire(MAIL_LINK_EVENT, { url: 'mailto:a@example.com' });
    shell.fire(MAIL_LINK_EVENT, { url: 'about:srcdoc#notes' });
    shell.fire(MAIL_LINK_EVENT, { url: 42 });
    expect(seen).toEqual(['second mailto:a@example.com', 'second about:srcdoc#notes', 'first about:srcdoc#notes']);

    stopSecond();
    stopFirst();
    await vi.waitFor(() => expect(shell.callsOf('plugin:event|unlisten')).toHaveLength(1));
  });

  it.each([
    ['about:srcdoc#notes', '#notes'],
    ['about:blank#a%20b', '#a%20b'],
    ['about:srcdoc', null],
    ['https://example.com/#x', null],
    ['mailto:a@example.com', null],
  ])('%s names the fragment %s', (url, fragment) => {
    expect(frameFragment(url)).toBe(fragment);
  });
});
