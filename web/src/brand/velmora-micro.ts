/*
 * The brand mark drawn on a canvas so that it can react to mail activity.
 * Design box 512 x 452; every coordinate below is in design units.
 */

export type MarkActivity = 'idle' | 'checking' | 'checked' | 'sent' | 'error';
export type MarkTheme = 'dark' | 'light';

type Stops = Array<[number, string]>;
interface Shape {
  path: string;
  line: [number, number, number, number];
  stops: Stops;
}

// The five folds, in drawing order.
const SHAPES: Shape[] = [
  {
    path: 'M96 40 C150 8 230 0 300 22 L230 250 L120 360 C80 300 60 140 96 40 Z',
    line: [190, 0, 110, 365],
    stops: [
      [0, '#09B6FF'],
      [0.39, '#0066FF'],
      [1, '#0036E8'],
    ],
  },
  {
    path: 'M150 330 L300 250 L420 330 L330 452 L200 430 Z',
    line: [227, 274, 402, 454],
    stops: [
      [0, '#1CAEF8'],
      [0.5, '#058BFF'],
      [1, '#003DEF'],
    ],
  },
  {
    path: 'M300 250 L480 300 L488 400 L420 330 Z',
    line: [337, 316, 482, 397],
    stops: [
      [0, '#008EDE'],
      [0.56, '#00C7D4'],
      [1, '#00E6C6'],
    ],
  },
  {
    path: 'M20 120 C60 100 110 110 150 160 L250 300 L200 430 C120 400 40 300 20 120 Z',
    line: [30, 118, 187, 432],
    stops: [
      [0, '#51E5F4'],
      [0.32, '#20B4F7'],
      [0.7, '#006FFF'],
      [1, '#0038EE'],
    ],
  },
  {
    path: 'M250 190 L470 180 L300 330 Z',
    line: [335, 176, 350, 328],
    stops: [
      [0, '#00E6C6'],
      [0.4, '#00CCD0'],
      [1, '#0088E8'],
    ],
  },
];
const FLAP = 4;
const PLANE = 'M0 -14 L34 0 L0 14 L7 0 Z';

export const ramp = (t: number, a: number, b: number): number => Math.min(1, Math.max(0, (t - a) / (b - a)));
export const smooth = (x: number): number => 3 * x * x - 2 * x * x * x;
export const pulse = (t: number, a: number, b: number, c: number, d: number): number =>
  smooth(ramp(t, a, b)) * (1 - smooth(ramp(t, c, d)));
export const easeOut = (x: number): number => 1 - (1 - x) ** 3;

const paths = new Map<string, Path2D>();
function path(d: string): Path2D {
  let value = paths.get(d);
  if (!value) {
    value = new Path2D(d);
    paths.set(d, value);
  }
  return value;
}

function gradient(ctx: CanvasRenderingContext2D, [x1, y1, x2, y2]: Shape['line'], stops: Stops): CanvasGradient {
  const g = ctx.createLinearGradient(x1, y1, x2, y2);
  for (const [offset, colour] of stops) g.addColorStop(offset, colour);
  return g;
}

/** Strength of the aura for an activity at `t` seconds. */
export function glowStrength(activity: MarkActivity, t: number): number {
  if (activity === 'checking') return 0.18 * smooth(ramp(t, 0, 0.16));
  if (activity === 'checked') return 0.28 * pulse(t, 0, 0.13, 0.32, 0.66);
  if (activity === 'sent') return 0.28 * pulse(t, 0.18, 0.36, 0.62, 1.05);
  return 0;
}

/** Progress (0..1) of the light band, or null when no band shows. */
export function sweepProgress(activity: MarkActivity, t: number): number | null {
  if (activity === 'checked') return t >= 0 && t <= 0.48 ? t / 0.48 : null;
  if (activity === 'sent') return t >= 0.35 && t <= 0.96 ? (t - 0.35) / 0.61 : null;
  if (activity === 'checking') {
    const cycle = t % 1.96;
    return cycle >= 0.36 && cycle <= 0.99 ? (cycle - 0.36) / 0.63 : null;
  }
  return null;
}

/** Scale (0..1) of the success badge, or 0 while hidden. */
export function badgeScale(activity: MarkActivity, t: number, reducedMotion: boolean): number {
  if (activity !== 'checked' && activity !== 'sent') return 0;
  if (reducedMotion) return 1;
  if (t >= 1.5) return 0;
  const [from, to] = activity === 'checked' ? [0.04, 1.15] : [0.53, 1.35];
  if (t < from || t > to) return 0;
  return 0.84 + 0.16 * easeOut(ramp(t, from, from + 0.2));
}

function cubic(t: number, p0: number, p1: number, p2: number, p3: number): number {
  const u = 1 - t;
  return u * u * u * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * p3;
}

export function drawMark(
  canvas: HTMLCanvasElement,
  x: number,
  y: number,
  size: number,
  activity: MarkActivity,
  seconds: number,
  theme: MarkTheme = 'dark',
  reducedMotion = false,
): void {
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const t = Math.max(0, seconds);
  ctx.save();
  ctx.translate(x, y);
  ctx.scale(size / 512, size / 512);

  const glow = glowStrength(activity, t);
  if (glow > 0) {
    const [r, g, b] = theme === 'light' ? [0, 135, 225] : [0, 164, 242];
    const aura = ctx.createRadialGradient(265, 255, 0, 265, 255, 300);
    aura.addColorStop(0, `rgba(${r}, ${g}, ${b}, ${glow})`);
    aura.addColorStop(1, `rgba(${r}, ${g}, ${b}, 0)`);
    ctx.fillStyle = aura;
    ctx.fillRect(-60, -60, 640, 580);
  }

  if (activity === 'checking' && !reducedMotion) {
    ctx.strokeStyle = theme === 'light' ? 'rgba(0, 102, 255, 0.08)' : 'rgba(105, 174, 255, 0.1)';
    ctx.lineWidth = 6;
    ctx.beginPath();
    ctx.ellipse(250, 228, 328, 294, 0, 0, Math.PI * 2);
    ctx.stroke();
    const head = ((t % 0.98) / 0.98) * Math.PI * 2;
    const tail = 1.72;
    for (let i = 0; i < 52; i += 1) {
      const from = head - tail + (tail * i) / 52;
      const to = head - tail + (tail * (i + 1)) / 52;
      ctx.strokeStyle = `rgba(80, 200, 255, ${((i + 1) / 52) ** 2.2})`;
      ctx.lineWidth = 10;
      ctx.beginPath();
      ctx.ellipse(250, 228, 328, 294, 0, from, to);
      ctx.stroke();
    }
    ctx.fillStyle = '#E8FBFF';
    ctx.beginPath();
    ctx.arc(250 + 328 * Math.cos(head), 228 + 294 * Math.sin(head), 12, 0, Math.PI * 2);
    ctx.fill();
  }

  const sent = activity === 'sent' && !reducedMotion;
  if (sent) {
    const squash = 1 - 0.024 * smooth(ramp(t, 0, 0.2)) * (1 - smooth(ramp(t, 0.2, 0.4)));
    ctx.translate(256, 452);
    ctx.scale(1, squash);
    ctx.translate(-256, -452);
  }
  SHAPES.forEach((shape, index) => {
    ctx.save();
    if (sent && index === FLAP) ctx.translate(0, -12 * pulse(t, 0, 0.12, 0.32, 0.55));
    ctx.fillStyle = gradient(ctx, shape.line, shape.stops);
    ctx.fill(path(shape.path));
    ctx.restore();
  });

  const band = reducedMotion ? null : sweepProgress(activity, t);
  if (band !== null) {
    ctx.save();
    ctx.globalCompositeOperation = 'source-atop';
    const cx = -100 + band * 712;
    const light = ctx.createLinearGradient(cx - 90, 0, cx + 90, 0);
    light.addColorStop(0, 'rgba(255,255,255,0)');
    light.addColorStop(0.5, 'rgba(255,255,255,0.45)');
    light.addColorStop(1, 'rgba(255,255,255,0)');
    ctx.fillStyle = light;
    ctx.fillRect(cx - 90, 0, 180, 452);
    ctx.restore();
  }

  if (sent && t >= 0.07 && t <= 0.86) {
    const p = easeOut(ramp(t, 0.07, 0.86));
    const at = (q: number): [number, number] => [cubic(q, 334, 350, 510, 630), cubic(q, 251, 147, 90, -72)];
    for (let i = 0; i < 22; i += 1) {
      const q = Math.max(0, p - (i + 1) * 0.012);
      const [px, py] = at(q);
      ctx.fillStyle = `rgba(120, 210, 255, ${0.5 * (1 - i / 22) * (1 - p)})`;
      ctx.beginPath();
      ctx.arc(px, py, 4, 0, Math.PI * 2);
      ctx.fill();
    }
    const [px, py] = at(p);
    const [nx, ny] = at(Math.min(1, p + 0.01));
    ctx.save();
    ctx.translate(px, py);
    ctx.rotate(Math.atan2(ny - py, nx - px));
    ctx.fillStyle = '#FFFFFF';
    ctx.fill(path(PLANE));
    ctx.restore();
  }

  const badge = badgeScale(activity, t, reducedMotion);
  if (badge > 0 || activity === 'error') {
    const scale = activity === 'error' ? 1 : badge;
    ctx.save();
    ctx.translate(501, 114);
    ctx.scale(scale, scale);
    ctx.fillStyle = theme === 'light' ? '#FFFFFF' : '#0B1629';
    ctx.beginPath();
    ctx.arc(0, 0, 52, 0, Math.PI * 2);
    ctx.fill();
    ctx.fillStyle = activity === 'error' ? '#D75D58' : '#2FA36B';
    ctx.beginPath();
    ctx.arc(0, 0, 43, 0, Math.PI * 2);
    ctx.fill();
    ctx.strokeStyle = '#FFFFFF';
    ctx.lineWidth = 9;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.beginPath();
    if (activity === 'error') {
      ctx.moveTo(0, -20);
      ctx.lineTo(0, 6);
      ctx.stroke();
      ctx.fillStyle = '#FFFFFF';
      ctx.beginPath();
      ctx.arc(0, 20, 5, 0, Math.PI * 2);
      ctx.fill();
    } else {
      const [from] = activity === 'checked' ? [0.04] : [0.53];
      const draw = reducedMotion ? 1 : ramp(t, from + 0.1, from + 0.4);
      const points: Array<[number, number]> = [
        [-18, 1],
        [-5, 14],
        [19, -12],
      ];
      ctx.moveTo(points[0]![0], points[0]![1]);
      const firstLength = Math.min(1, draw * 2);
      ctx.lineTo(-18 + 13 * firstLength, 1 + 13 * firstLength);
      if (draw > 0.5) {
        const second = (draw - 0.5) * 2;
        ctx.lineTo(-5 + 24 * second, 14 - 26 * second);
      }
      ctx.stroke();
    }
    ctx.restore();
  }
  ctx.restore();
}

/** The app icon: a rounded plate with the mark on it. */
export function drawAppIcon(
  canvas: HTMLCanvasElement,
  x: number,
  y: number,
  size: number,
  theme: MarkTheme = 'dark',
): void {
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const unit = size / 1024;
  const top = y - size / 16;
  ctx.save();
  ctx.translate(x, top);
  ctx.scale(unit, unit);
  const plate = ctx.createLinearGradient(300, 440, 724, 584);
  const stops: Stops = [
    [0, '#FFFFFF'],
    [0.475, '#F7F7F9'],
    [0.49, '#E7EBF1'],
    [0.5, '#8ABBF6'],
    [0.51, '#343940'],
    [0.525, '#343940'],
    [1, '#18191C'],
  ];
  for (const [offset, colour] of stops) plate.addColorStop(offset, colour);
  const outline = new Path2D();
  outline.roundRect(48, 48, 928, 928, 220);
  ctx.fillStyle = plate;
  ctx.fill(outline);
  ctx.strokeStyle = 'rgba(138, 148, 163, 0.28)';
  ctx.lineWidth = 2;
  ctx.stroke(outline);
  ctx.restore();
  drawMark(canvas, x + 0.1875 * size, top + 0.224609375 * size, 0.625 * size, 'idle', 0, theme, true);
}
