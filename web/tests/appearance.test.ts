import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settle, shell } from './support/fakeNative';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { applyAppearance, readAppearance, setAppearance, watchAppearance } =
  await import('../src/foundation/appearance');

const root = document.documentElement;

beforeEach(() => {
  shell.reset();
  localStorage.clear();
  root.removeAttribute('style');
  root.removeAttribute('data-theme');
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('appearance', () => {
  it('reads its own key, else the saved view state, else light', () => {
    expect(readAppearance()).toEqual({ theme: 'light', palettes: { light: 'lavender', dark: 'graphite' } });
    localStorage.setItem('quon-state-v1', JSON.stringify({ messages: [], theme: 'dark' }));
    expect(readAppearance().theme).toBe('dark');
    localStorage.setItem('quon-appearance-v1', JSON.stringify({ theme: 'purple' }));
    expect(readAppearance().theme).toBe('light');
    localStorage.setItem('quon-appearance-v1', '{broken');
    expect(readAppearance().theme).toBe('dark');
  });

  it('applies the theme and palette and clears inline colours', () => {
    root.style.setProperty('--bg', 'red');
    root.style.setProperty('--danger', 'red');
    root.style.backgroundColor = 'red';
    applyAppearance({ theme: 'dark' });
    expect(root.dataset['theme']).toBe('dark');
    expect(root.dataset['palette']).toBe('graphite');
    expect(root.style.getPropertyValue('--bg')).toBe('');
    expect(root.style.getPropertyValue('--danger')).toBe('');
    expect(root.style.backgroundColor).toBe('');
    expect(root.style.colorScheme).toBe('dark');
  });

  it('stores and announces a change, ignoring storage and event failures', async () => {
    shell.on('plugin:event|emit', () => {
      throw 'not allowed';
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    expect(setAppearance({ theme: 'dark' }).theme).toBe('dark');
    await settle();
    expect(shell.callsOf('plugin:event|emit')).toEqual([
      { event: 'quon:appearance', payload: { theme: 'dark', palettes: { light: 'lavender', dark: 'graphite' } } },
    ]);
    expect(root.dataset['theme']).toBe('dark');
  });

  it('follows changes from other windows until stopped', async () => {
    const stop = watchAppearance();
    await settle();
    shell.fire('quon:appearance', { theme: 'dark' });
    expect(root.dataset['theme']).toBe('dark');
    localStorage.setItem('quon-appearance-v1', JSON.stringify({ theme: 'light' }));
    window.dispatchEvent(new StorageEvent('storage', { key: 'quon-appearance-v1' }));
    expect(root.dataset['theme']).toBe('light');
    stop();
    shell.fire('quon:appearance', { theme: 'dark' });
    expect(root.dataset['theme']).toBe('light');
    expect(shell.callsOf('plugin:event|unlisten')).toHaveLength(1);
  });
});
