import { describe, expect, it } from 'vitest';
import { badgeScale, glowStrength, pulse, ramp, smooth, sweepProgress } from '../src/brand/velmora-micro';

describe('brand mark timing', () => {
  it('ramps, smooths and pulses within their bounds', () => {
    expect([ramp(-1, 0, 1), ramp(0.5, 0, 1), ramp(2, 0, 1)]).toEqual([0, 0.5, 1]);
    expect(smooth(0.5)).toBe(0.5);
    expect(pulse(0.2, 0, 0.13, 0.32, 0.66)).toBe(1);
    expect(pulse(0.7, 0, 0.13, 0.32, 0.66)).toBe(0);
  });

  it('glows, sweeps and shows the badge at the documented moments', () => {
    expect(glowStrength('checking', 1)).toBeCloseTo(0.18);
    expect(glowStrength('checked', 0.2)).toBeCloseTo(0.28);
    expect(glowStrength('idle', 0.2)).toBe(0);
    expect(sweepProgress('checked', 0.24)).toBeCloseTo(0.5);
    expect(sweepProgress('sent', 0.2)).toBeNull();
    expect(sweepProgress('checking', 1.96 + 0.36)).toBeCloseTo(0);
    expect(badgeScale('checked', 0.03, false)).toBe(0);
    expect(badgeScale('checked', 1, false)).toBe(1);
    expect(badgeScale('sent', 1.4, false)).toBe(0);
    expect(badgeScale('sent', 5, true)).toBe(1);
  });
});
