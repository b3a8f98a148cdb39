import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { rootPerTest } from './support/domRoot';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { WindowControls } = await import('../src/components/WindowControls');
const root = rootPerTest();

describe('window controls', () => {
  it.each([
    ['the window is hidden (to the tray) and shown again', () => document.dispatchEvent(new Event('visibilitychange'))],
    ['the window loses the focus', () => window.dispatchEvent(new Event('blur'))],
  ])('no longer light "Close" once %s', async (_case, leave) => {
    await act(async () => {
      render(<WindowControls />, root());
    });
    const close = root().querySelector<HTMLButtonElement>('button[aria-label="Close app"]') as HTMLButtonElement;
    await act(async () => {
      close.dispatchEvent(new Event('pointermove', { bubbles: true }));
    });
    expect(close.classList.contains('is-lit')).toBe(true);
    // No pointer leave comes: the window went away under the pointer.
    await act(async () => {
      leave();
    });
    expect(close.classList.contains('is-lit')).toBe(false);
  });
});
