/** The year calendar of the header clock: months, seasons, progress and the texts around them. */

export type SeasonId = 'winter' | 'spring' | 'summer' | 'autumn';
export type MonthState = 'past' | 'current' | 'future';
export type TransitionKind = 'day' | 'month' | 'year';

export const MONTHS: ReadonlyArray<{ polish: string; colour: string }> = [
  { polish: 'Styczeń', colour: '#6394C2' },
  { polish: 'Luty', colour: '#72A6C0' },
  { polish: 'Marzec', colour: '#6EAEA8' },
  { polish: 'Kwiecień', colour: '#83B58C' },
  { polish: 'Maj', colour: '#B4BA7B' },
  { polish: 'Czerwiec', colour: '#D0B56D' },
  { polish: 'Lipiec', colour: '#D99B57' },
  { polish: 'Sierpień', colour: '#CD9C6A' },
  { polish: 'Wrzesień', colour: '#BB8F6B' },
  { polish: 'Październik', colour: '#A98477' },
  { polish: 'Listopad', colour: '#8F939B' },
  { polish: 'Grudzień', colour: '#759AB9' },
];

export interface Season {
  id: SeasonId;
  polish: string;
  english: string;
  icon: 'snowflake' | 'sprout' | 'sun' | 'leaf';
  iconColour: string;
  effect: { light: string; deep: string };
}

export const SEASONS: readonly Season[] = [
  {
    id: 'winter',
    polish: 'Zima',
    english: 'Winter',
    icon: 'snowflake',
    iconColour: '#5F87A6',
    effect: { light: '#BEEBFF', deep: '#6EADE0' },
  },
  {
    id: 'spring',
    polish: 'Wiosna',
    english: 'Spring',
    icon: 'sprout',
    iconColour: '#88A674',
    effect: { light: '#D2EB9E', deep: '#87BD8B' },
  },
  {
    id: 'summer',
    polish: 'Lato',
    english: 'Summer',
    icon: 'sun',
    iconColour: '#C2AD72',
    effect: { light: '#FFE49A', deep: '#D9AF56' },
  },
  {
    id: 'autumn',
    polish: 'Jesień',
    english: 'Autumn',
    icon: 'leaf',
    iconColour: '#A77D62',
    effect: { light: '#E9C48B', deep: '#C58A5A' },
  },
];

/** The order in which the strip's cells take part in the roll-over wave. */
export const WAVE_ORDER = [0, 1, 2, 3, 7, 6, 5, 4, 8, 9, 10, 11] as const;

export const seasonOf = (month: number): Season => SEASONS[Math.floor(((month + 1) % 12) / 3)] as Season;

/** The channel-wise rounded average of two "#RRGGBB" colours, in upper case. */
export function mixColours(a: string, b: string): string {
  const channel = (colour: string, index: number): number => parseInt(colour.slice(1 + index * 2, 3 + index * 2), 16);
  let result = '#';
  for (let index = 0; index < 3; index += 1) {
    const value = Math.round((channel(a, index) + channel(b, index)) / 2);
    result += value.toString(16).padStart(2, '0').toUpperCase();
  }
  return result;
}

export interface MonthCell {
  name: string;
  index: number;
  season: Season;
  colour: string;
  gradientStart: string;
  gradientEnd: string;
  gradient: string;
  state: MonthState;
  progressPercent: number;
}

export interface YearModel {
  english: boolean;
  year: number;
  currentMonthIndex: number;
  dayNumber: number;
  daysInYear: number;
  daysLeft: number;
  monthProgressPercent: number;
  season: Season & { name: string; accent: string };
  months: MonthCell[];
}

const DAY_MS = 86_400_000;

export function yearModel(now: Date, locale: string): YearModel {
  const english = locale.startsWith('en');
  const year = now.getFullYear();
  const month = now.getMonth();
  const start = Date.UTC(year, 0, 1);
  const dayNumber = Math.round((Date.UTC(year, month, now.getDate()) - start) / DAY_MS) + 1;
  const daysInYear = Math.round((Date.UTC(year + 1, 0, 1) - start) / DAY_MS);
  const monthStart = new Date(year, month, 1).getTime();
  const monthEnd = new Date(year, month + 1, 1).getTime();
  const progress = Math.min(100, Math.max(0, ((now.getTime() - monthStart) / (monthEnd - monthStart)) * 100));
  const englishNames = new Intl.DateTimeFormat(locale, { month: 'long', timeZone: 'UTC' });
  const months = MONTHS.map((entry, index): MonthCell => {
    const previous = (MONTHS[(index + 11) % 12] as { colour: string }).colour;
    const next = (MONTHS[(index + 1) % 12] as { colour: string }).colour;
    const gradientStart = mixColours(previous, entry.colour);
    const gradientEnd = mixColours(entry.colour, next);
    const state: MonthState = index < month ? 'past' : index === month ? 'current' : 'future';
    return {
      name: english ? englishNames.format(new Date(Date.UTC(2000, index, 15))) : entry.polish,
      index,
      season: seasonOf(index),
      colour: entry.colour,
      gradientStart,
      gradientEnd,
      gradient: `linear-gradient(90deg, ${gradientStart} 0%, ${entry.colour} 50%, ${gradientEnd} 100%)`,
      state,
      progressPercent: state === 'past' ? 100 : state === 'current' ? progress : 0,
    };
  });
  const season = seasonOf(month);
  return {
    english,
    year,
    currentMonthIndex: month,
    dayNumber,
    daysInYear,
    daysLeft: daysInYear - dayNumber,
    monthProgressPercent: progress,
    season: {
      ...season,
      name: english ? season.english : season.polish,
      accent: (MONTHS[month] as { colour: string }).colour,
    },
    months,
  };
}

export const dayLabel = (model: YearModel): string =>
  model.english ? `Day ${model.dayNumber} of the year` : `${model.dayNumber}. dzień roku`;

export function leftLabel(model: YearModel): string {
  const left = model.daysLeft;
  return model.english
    ? `${left} ${left === 1 ? 'day' : 'days'} left`
    : `${left} ${left === 1 ? 'dzień' : 'dni'} do końca`;
}

export const ordinalText = (model: YearModel): string =>
  model.english ? `Day ${model.dayNumber} of ${model.daysInYear}` : `Dzień ${model.dayNumber} z ${model.daysInYear}`;

/** The days left in words; Polish picks its plural by the last digits. */
export function remainingText(model: YearModel): string {
  if (model.english) return leftLabel(model);
  const left = model.daysLeft;
  if (left === 1) return 'Został 1 dzień';
  const few = left % 10 >= 2 && left % 10 <= 4 && !(left % 100 >= 12 && left % 100 <= 14);
  return `${few ? 'Zostały' : 'Zostało'} ${left} dni`;
}

/** The local calendar day as a whole number, so that the next day is one more. */
export const calendarDay = (time: number): number => {
  const date = new Date(time);
  return Math.round(Date.UTC(date.getFullYear(), date.getMonth(), date.getDate()) / DAY_MS);
};

export const TRANSITION_MS = 2400;
const MAX_TICK_GAP_MS = 90_000;

/**
 * The midnight roll-over a minute tick brings: only from the next day, reached
 * by a forward step of at most 90 s, and on a day later than any seen before
 * (waking from sleep days later, or a clock set back, shows none).
 */
export function rollOver(previous: number, now: number, latestDay: number): TransitionKind | null {
  const day = calendarDay(now);
  if (day !== calendarDay(previous) + 1 || now < previous || now - previous > MAX_TICK_GAP_MS || day <= latestDay)
    return null;
  const before = new Date(previous);
  const after = new Date(now);
  if (after.getFullYear() !== before.getFullYear()) return 'year';
  if (after.getMonth() !== before.getMonth()) return 'month';
  return 'day';
}
