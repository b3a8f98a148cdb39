/** The crown's leaves: x, y, rotation in degrees, scale, colour tone 0..3. */
export type Leaf = readonly [x: number, y: number, rotation: number, scale: number, tone: number];

export const LEAVES: readonly Leaf[] = [
  [117, 66, -8, 0.87, 0],
  [132, 68, 23, 0.83, 2],
  [110, 68, -32, 0.89, 2],
  [151, 69, 27, 0.84, 3],
  [164, 70, -14, 0.7, 1],
  [97, 71, -19, 0.68, 1],
  [116, 71, 23, 0.68, 3],
  [135, 72, 25, 0.91, 0],
  [107, 75, 40, 0.77, 3],
  [145, 78, 11, 0.8, 3],
  [89, 82, -17, 0.7, 1],
  [168, 84, 15, 0.71, 0],
  [156, 85, -5, 0.82, 0],
  [113, 87, 6, 0.7, 1],
  [99, 88, 14, 0.83, 2],
  [136, 88, 35, 0.71, 3],
  [127, 89, 35, 0.8, 0],
  [86, 92, -11, 0.86, 2],
  [170, 94, 15, 0.8, 1],
  [143, 97, 14, 0.85, 0],
  [108, 99, 10, 0.85, 2],
  [163, 100, 15, 0.77, 1],
  [93, 102, 19, 0.83, 1],
  [171, 104, -30, 0.86, 1],
  [85, 106, -38, 0.8, 0],
  [141, 106, -22, 0.79, 1],
  [113, 110, 33, 0.87, 2],
  [128, 113, 10, 0.73, 1],
  [159, 114, 17, 0.76, 3],
  [98, 116, -35, 0.9, 2],
  [83, 119, -12, 0.9, 1],
  [106, 120, 16, 0.78, 2],
  [150, 120, -30, 0.79, 0],
  [165, 121, -15, 0.92, 0],
  [140, 123, -34, 0.87, 1],
  [146, 137, -12, 0.7, 2],
  [92, 128, -5, 0.87, 0],
  [158, 129, -32, 0.92, 1],
  [124, 136, -6, 0.74, 2],
  [106, 137, -25, 0.74, 3],
  [136, 138, -8, 0.9, 2],
  [148, 139, 38, 0.78, 1],
];

export const BLOSSOMS: ReadonlyArray<readonly [number, number]> = [
  [110, 74],
  [135, 79],
  [89, 108],
  [148, 119],
  [118, 130],
];

export const FALLEN_LEAVES: readonly Leaf[] = [
  [84, 206, 62, 0.66, 3],
  [162, 209, -48, 0.62, 2],
  [146, 214, 95, 0.58, 3],
];

export const SNOW_DOTS: ReadonlyArray<readonly [number, number, number]> = [
  [96, 60, 2.2],
  [150, 54, 1.8],
  [176, 92, 2],
  [72, 104, 1.6],
  [186, 140, 2.1],
  [60, 150, 1.9],
];

/** Which leaves a season draws: spring leaves out every second one from the 27th on, all of them smaller. */
export function leavesFor(season: 'spring' | 'summer' | 'autumn'): Leaf[] {
  if (season !== 'spring') return [...LEAVES];
  return LEAVES.filter((_, index) => index < 26 || index % 2 === 1).map(
    ([x, y, rotation, scale, tone]) => [x, y, rotation, Math.round(scale * 0.78 * 1000) / 1000, tone] as const,
  );
}
