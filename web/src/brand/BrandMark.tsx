import { useEffect, useRef, useState } from 'preact/hooks';
import type { MarkActivity } from './velmora-micro';

const CANVAS = 64;

/**
 * The header's brand mark: the still SVG until the drawing chunk has loaded
 * (and wherever a canvas is not available), then the animated drawing.
 */
export function BrandMark({
  activity = 'idle',
  theme = 'dark',
}: {
  activity?: MarkActivity;
  theme?: 'dark' | 'light';
}) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [drawing, setDrawing] = useState<typeof import('./velmora-micro') | null>(null);

  useEffect(() => {
    let live = true;
    import('./velmora-micro')
      .then((module) => {
        if (live) setDrawing(module);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const element = canvas.current;
    const context = element?.getContext?.('2d');
    if (!drawing || !element || !context) return undefined;
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    element.width = CANVAS * ratio;
    element.height = CANVAS * ratio;
    const reduced =
      typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    const started = performance.now();
    let frame = 0;
    const paint = (seconds: number): void => {
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
      context.clearRect(0, 0, CANVAS, CANVAS);
      drawing.drawMark(element, 16, 18, 32, activity, seconds, theme, reduced);
    };
    if (reduced) {
      paint(activity === 'checked' || activity === 'sent' ? 0.9 : 0);
      return undefined;
    }
    const step = (now: number): void => {
      const seconds = (now - started) / 1000;
      paint(seconds);
      const animating = activity === 'checking' || ((activity === 'checked' || activity === 'sent') && seconds < 1.5);
      if (animating && !document.hidden) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    const onVisibility = (): void => {
      cancelAnimationFrame(frame);
      if (!document.hidden) frame = requestAnimationFrame(step);
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      cancelAnimationFrame(frame);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [drawing, activity, theme]);

  const ready = drawing !== null && typeof HTMLCanvasElement !== 'undefined';
  return (
    <span class="brand-mark" data-activity={activity}>
      {ready ? (
        <canvas
          ref={canvas}
          width={CANVAS}
          height={CANVAS}
          style={{ width: `${CANVAS}px`, height: `${CANVAS}px` }}
          aria-hidden="true"
        />
      ) : (
        <img src="/brand/mark.svg" alt="" width={32} height={28} />
      )}
    </span>
  );
}
