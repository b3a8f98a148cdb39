import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountIntro, type IntroController } from '../src/intro/introController';

let container: HTMLElement;
let controller: IntroController | null = null;
let notices: string[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  container = document.createElement('div');
  document.body.append(container);
  notices = [];
  for (const name of ['motion-complete', 'media-fallback', 'slow', 'ready', 'dismissed', 'error', 'skip']) {
    container.addEventListener(`velmora:${name}`, (event) => {
      const detail = (event as CustomEvent<Record<string, unknown>>).detail;
      notices.push(detail['reason'] ? `${name}:${String(detail['reason'])}` : name);
    });
  }
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(() => Promise.resolve());
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => undefined);
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => undefined);
});

afterEach(() => {
  controller?.destroy();
  controller = null;
  container.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('intro animation', () => {
  it('shows the still at once with reduced motion and dismisses without waiting', async () => {
    controller = mountIntro(container, { reducedMotion: true });
    const still = container.querySelector('img') as HTMLImageElement;
    expect(still.hidden).toBe(false);
    expect(HTMLMediaElement.prototype.play).not.toHaveBeenCalled();
    const ready = controller.setReady();
    expect(controller.setReady()).toBe(ready);
    await vi.advanceTimersByTimeAsync(0);
    await ready;
    expect(controller.state).toBe('dismissed');
    expect(notices).toEqual(['motion-complete', 'ready', 'dismissed']);
  });

  it('ends on the still with a media-fallback notice when the video cannot load', () => {
    controller = mountIntro(container, { reducedMotion: false });
    controller.video.dispatchEvent(new Event('error'));
    expect(notices).toEqual(['media-fallback:media-error', 'motion-complete']);
    expect(controller.state).toBe('waiting');
  });

  it('ignores an error after ready, and shows the slow notice while waiting', async () => {
    controller = mountIntro(container, { reducedMotion: false, slowAfterMs: 500 });
    await vi.advanceTimersByTimeAsync(999);
    expect(notices).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(notices).toEqual(['slow']);
    void controller.setReady({ dismiss: false });
    controller.setError('late');
    expect(controller.state).toBe('ready');
    expect(notices).not.toContain('error');
  });

  it('refuses a second mount and anything but an HTML element, and cleans up on destroy', () => {
    controller = mountIntro(container, { reducedMotion: true, labels: { tagline: 'More than mail.' } });
    expect(container.classList.contains('vi-localised-media')).toBe(true);
    expect(() => mountIntro(container)).toThrow('Ekran startowy jest już zamontowany.');
    expect(() => mountIntro(null)).toThrow('Wymagany kontener HTML.');
    controller.destroy();
    controller = null;
    expect(container.childElementCount).toBe(0);
    expect(container.dataset['velmoraMounted']).toBeUndefined();
    expect(container.className).toBe('');
  });
});
