// The page set-up the view tests share: each test gets an empty #root, a reset
// fake shell and empty local storage (canvas drawing off: jsdom draws nothing,
// so the brand mark keeps its still image); afterwards the view is unmounted,
// real timers are back and no frame callback of Preact's is left waiting.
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
    // Preact runs effects after the next frame, with a timer in case no frame
    // comes. A timer left over from the last test fires once the page is torn
    // down and throws there; the next frame clears every one still waiting.
    await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
  });
  return () => root as HTMLElement;
}
