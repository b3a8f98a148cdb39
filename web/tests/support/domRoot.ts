// The page set-up the view tests share: each test gets an empty #root, a reset
// fake shell and empty local storage (canvas drawing off: jsdom draws nothing,
// so the brand mark keeps its still image); afterwards the view is unmounted
// and real timers are back.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, vi } from 'vitest';
import { shell } from './fakeNative';

/** Registers the set-up for every test of the file; answers the current test's root. */
export function rootPerTest(): () => HTMLElement {
  let root: HTMLElement | null = null;
  beforeEach(() => {
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
    shell.reset();
    localStorage.clear();
    document.body.innerHTML = '<div id="root"></div>';
    root = document.getElementById('root') as HTMLElement;
  });
  afterEach(async () => {
    const mounted = root;
    if (mounted) {
      await act(async () => {
        render(null, mounted);
      });
    }
    vi.useRealTimers();
  });
  return () => root as HTMLElement;
}
