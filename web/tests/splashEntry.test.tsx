import { render } from 'preact';
import { act } from 'preact/test-utils';
import { expect, it, vi } from 'vitest';
import { settle, shell } from './support/fakeNative';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

it('draws the splash before the back end has answered on the language', async () => {
  document.body.innerHTML = '<div id="root"></div>';
  window.history.replaceState({}, '', '/index.html?splash=1');
  // Start-up is busy: neither the language nor the start-up status answers yet.
  shell.on('read_ui_language_settings', () => new Promise(() => undefined));
  shell.on('read_startup_status', () => new Promise(() => undefined));
  await import('../src/shell/main');
  await vi.waitFor(() => expect(document.querySelector('.native-splash')).not.toBeNull());
  await settle();
  expect(shell.callsOf('read_ui_language_settings')).toHaveLength(1);
  // The splash goes with the test, and no frame timer of Preact's outlives the
  // page: one firing after the page is torn down throws there.
  await act(async () => {
    render(null, document.getElementById('root') as HTMLElement);
  });
  await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
});
