import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountIntro, type IntroController } from '../src/intro/introController';

let container: HTMLElement;
let controller: IntroController | null = null;
let notices: string[] = [];
let fetchVideo: ReturnType<typeof vi.fn<() => Promise<Response>>>;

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
  fetchVideo = vi.fn(() => Promise.resolve(new Response(new Blob(['mp4'], { type: 'video/mp4' }))));
  vi.stubGlobal('fetch', fetchVideo);
  URL.createObjectURL = vi.fn(() => 'blob:velmora://localhost/0b7c');
  URL.revokeObjectURL = vi.fn();
});

afterEach(() => {
  controller?.destroy();
  controller = null;
  container.remove();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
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

  it('plays the fetched bytes from a blob: URL and revokes it on destroy', async () => {
    controller = mountIntro(container, { reducedMotion: false, src: '/media/intro.mp4' });
    expect(fetchVideo).toHaveBeenCalledWith('/media/intro.mp4');
    expect(HTMLMediaElement.prototype.play).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(0);
    expect(controller.video.src).toBe('blob:velmora://localhost/0b7c');
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalledTimes(1);
    expect(notices).toEqual([]);
    controller.destroy();
    controller = null;
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:velmora://localhost/0b7c');
  });

  it.each([
    ['the fetch is refused', () => Promise.reject(new TypeError('Load failed'))],
    ['the file is missing', () => Promise.resolve(new Response('', { status: 404 }))],
  ])('ends on the still when %s, and again after a restart', async (_case, answer) => {
    fetchVideo.mockImplementation(answer);
    controller = mountIntro(container, { reducedMotion: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(notices).toEqual(['media-fallback:media-error', 'motion-complete']);
    expect((container.querySelector('img') as HTMLImageElement).hidden).toBe(false);
    controller.restart();
    await vi.advanceTimersByTimeAsync(0);
    expect(notices.slice(2)).toEqual(['media-fallback:media-error', 'motion-complete']);
    expect(HTMLMediaElement.prototype.play).not.toHaveBeenCalled();
    expect(URL.createObjectURL).not.toHaveBeenCalled();
  });

  it('makes no blob: URL when destroyed before the bytes arrive', async () => {
    controller = mountIntro(container, { reducedMotion: false });
    controller.destroy();
    controller = null;
    await vi.advanceTimersByTimeAsync(0);
    expect(URL.createObjectURL).not.toHaveBeenCalled();
    expect(HTMLMediaElement.prototype.play).not.toHaveBeenCalled();
    expect(notices).toEqual([]);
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
