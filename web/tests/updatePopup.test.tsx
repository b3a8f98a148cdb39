import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { deferred, settle, shell } from './support/fakeNative';
import { button, flush } from './support/dom';
import { rootPerTest } from './support/domRoot';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { isUpdateVersion, readUpdatePopupRecord } = await import('../src/pages/updatePopupRecord');
const { UpdatePopup } = await import('../src/pages/UpdatePopup');

const root = rootPerTest();

const popup = (extra: Record<string, unknown> = {}) => ({ generation: 1, version: '1.2.3', edge: 'bottom', ...extra });

describe('update popup records', () => {
  it.each([
    ['1.2.3', true],
    ['1.2.3-beta.1', true],
    ['1.2.3+build.7', true],
    ['1.2.3-rc.1+build.7-x', true],
    ['1.2.3-0', true],
    ['1.2.3-0a.01b', true],
    ['18446744073709551615.18446744073709551615.1', true],
    ['18446744073709551616.0.0', false],
    ['01.2.3', false],
    ['1.2', false],
    ['1.2.3-01', false],
    ['1.2.3-', false],
    ['1.2.3+', false],
    ['1.2.3-beta..1', false],
    ['1.2.3-bęta', false],
    [' 1.2.3', false],
    ['v1.2.3', false],
  ])('version %s valid: %s', (version, valid) => {
    expect(isUpdateVersion(version)).toBe(valid);
  });

  it('takes a 64-character version and refuses one of 65', () => {
    expect(isUpdateVersion(`1.2.3-${'a'.repeat(58)}`)).toBe(true);
    expect(isUpdateVersion(`1.2.3-${'a'.repeat(59)}`)).toBe(false);
  });

  it.each([
    ['generation 0', popup({ generation: 0 })],
    ['a fractional generation', popup({ generation: 1.5 })],
    ['a generation above 2^53 - 1', popup({ generation: 2 ** 53 })],
    ['edge "center"', popup({ edge: 'center' })],
    ['an invalid version', popup({ version: '1.2' })],
    ['a list', [popup()]],
    ['null', null],
  ])('refuses %s', (_name, value) => {
    expect(readUpdatePopupRecord(value)).toBeNull();
  });
});

describe('the update popup page', () => {
  async function mount(read: () => unknown = () => popup()): Promise<void> {
    shell.on('read_update_popup', read);
    shell.on('ready_update_popup', () => null);
    shell.on('dismiss_update_popup', () => null);
    shell.on('download_update_popup', () => null);
    await act(async () => {
      render(<UpdatePopup />, root());
    });
    await flush(100);
  }
  const dialog = (): HTMLElement | null => root().querySelector('[role="dialog"]');
  const escape = async (): Promise<void> => {
    await act(async () => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true }));
      await settle();
    });
  };

  it('renders the read record, reports it ready once and ignores the same or an older generation', async () => {
    await mount(() => popup({ generation: 3 }));
    expect(dialog()?.getAttribute('aria-label')).toBe('Velmora update: version 1.2.3');
    expect(dialog()?.dataset['edge']).toBe('bottom');
    await act(async () => {
      shell.fire('velmora:update-popup', popup({ generation: 3, version: '9.9.9' }));
      shell.fire('velmora:update-popup', popup({ generation: 2, version: '9.9.9' }));
    });
    expect(root().querySelector('.update-version')?.textContent).toBe('1.2.3');
    expect(shell.callsOf('ready_update_popup')).toEqual([{ generation: 3 }]);
  });

  it('sends one action per generation; a newer generation makes the buttons work again', async () => {
    const download = deferred();
    await mount();
    shell.on('download_update_popup', () => download.promise);
    await act(async () => {
      button(root(), 'Download').click();
      button(root(), 'Download').click();
      button(root(), 'Later').click();
    });
    await escape();
    expect(shell.callsOf('download_update_popup')).toEqual([{ generation: 1 }]);
    expect(shell.callsOf('dismiss_update_popup')).toEqual([]);
    expect(dialog()?.getAttribute('aria-busy')).toBe('true');
    expect(button(root(), 'Later').disabled).toBe(true);

    await act(async () => shell.fire('velmora:update-popup', popup({ generation: 2, version: '1.3.0' })));
    await flush();
    expect(button(root(), 'Later').disabled).toBe(false);
    await escape();
    expect(shell.callsOf('dismiss_update_popup')).toEqual([{ generation: 2 }]);
    // The first generation's late failure leaves the newer one's mark alone.
    download.reject(new Error('The update notification is no longer current.'));
    await flush();
    expect(button(root(), 'Download').disabled).toBe(true);
  });

  it('re-enables the buttons after a failed action of the shown generation', async () => {
    await mount();
    shell.on('dismiss_update_popup', () => {
      throw new Error('The update notification is no longer current.');
    });
    await escape();
    await flush();
    expect(button(root(), 'Later').disabled).toBe(false);
    expect(shell.callsOf('dismiss_update_popup')).toHaveLength(1);
  });

  it('does not read when the subscription fails, and stays empty', async () => {
    shell.on('plugin:event|listen', () => {
      throw new Error('refused');
    });
    await mount();
    expect(shell.callsOf('read_update_popup')).toHaveLength(0);
    expect(root().innerHTML).toBe('');
  });
});
