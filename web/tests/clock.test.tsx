import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { rootPerTest } from './support/domRoot';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { HeaderClock } = await import('../src/clock/HeaderClock');
const year = await import('../src/clock/yearModel');
type YearModel = import('../src/clock/yearModel').YearModel;

const currentRoot = rootPerTest();
let root: HTMLElement;
let hidden = false;
beforeEach(() => {
  root = currentRoot();
  hidden = false;
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
});
afterEach(() => {
  Reflect.deleteProperty(document, 'hidden');
});

const clock = (): HTMLElement => root.querySelector('.sp-clock') as HTMLElement;
const text = (selector: string): string =>
  root.querySelector(`${selector} .sp-clock-value:not(.is-previous)`)?.textContent ?? '';

async function mountAt(time: Date): Promise<void> {
  vi.useFakeTimers({ now: time, toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  await act(async () => {
    render(<HeaderClock />, root);
  });
}
const advance = async (ms: number): Promise<void> => {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
};

describe('the year model', () => {
  it.each([
    [new Date(2027, 2, 1, 12), 'spring'],
    [new Date(2027, 10, 30, 12), 'autumn'],
    [new Date(2027, 11, 1, 12), 'winter'],
    [new Date(2027, 0, 31, 12), 'winter'],
  ])('gives %s the season %s', (date, season) => {
    expect(year.yearModel(date, 'en-GB').season.id).toBe(season);
  });

  it('counts the day of the year and mixes the neighbours’ colours into each month’s gradient', () => {
    const model = year.yearModel(new Date(2028, 11, 31, 8), 'en-GB');
    expect([model.dayNumber, model.daysInYear, model.daysLeft]).toEqual([366, 366, 0]);
    expect(model.months[0]?.gradientStart).toBe(year.mixColours('#759AB9', '#6394C2'));
    expect(year.mixColours('#000000', '#FFFFFF')).toBe('#808080');
    expect(model.months.map((cell) => cell.state).filter((state) => state === 'past')).toHaveLength(11);
  });

  it.each([
    [1, 'Został 1 dzień'],
    [3, 'Zostały 3 dni'],
    [22, 'Zostały 22 dni'],
    [13, 'Zostało 13 dni'],
    [25, 'Zostało 25 dni'],
    [112, 'Zostało 112 dni'],
  ])('says in Polish how %i days remain', (left, expected) => {
    expect(year.remainingText({ english: false, daysLeft: left } as YearModel)).toBe(expected);
  });
});

describe('the header clock', () => {
  it('rolls over into the new year at midnight by the minute tick, and starts again at day 1', async () => {
    await mountAt(new Date(2026, 11, 31, 23, 59, 0));
    expect(text('.sp-clock-ordinal')).toBe('Day 365 of 365');
    await advance(60_000);
    expect(clock().classList.contains('is-midnight-changing')).toBe(true);
    expect(clock().dataset['transitionKind']).toBe('year');
    expect(root.querySelector('.sp-clock-caption')?.textContent).toBe('New year');
    expect(text('.sp-clock-ordinal')).toBe('Day 1 of 365');
    expect(root.querySelector('.sp-clock-ordinal .is-previous')?.textContent).toBe('Day 365 of 365');
    await advance(2400);
    expect(clock().classList.contains('is-midnight-changing')).toBe(false);
  });

  it('shows no roll-over after waking two days later', async () => {
    await mountAt(new Date(2026, 5, 10, 23, 59, 0));
    vi.setSystemTime(new Date(2026, 5, 12, 23, 59, 0));
    await advance(60_000);
    expect(text('.sp-clock-time')).toBe('00:00');
    expect(clock().classList.contains('is-midnight-changing')).toBe(false);
  });

  it('sets no minute timer while hidden and catches up at once when shown', async () => {
    await mountAt(new Date(2026, 5, 10, 9, 15, 20));
    expect(vi.getTimerCount()).toBe(1);
    hidden = true;
    await act(async () => {
      document.dispatchEvent(new Event('visibilitychange'));
    });
    expect(vi.getTimerCount()).toBe(0);
    vi.setSystemTime(new Date(2026, 5, 10, 11, 40, 0));
    hidden = false;
    await act(async () => {
      document.dispatchEvent(new Event('visibilitychange'));
    });
    expect(text('.sp-clock-time')).toBe('11:40');
    expect(vi.getTimerCount()).toBe(1);
  });
});
