import { t } from '../foundation/language';

export type Season = 'winter' | 'spring' | 'summer' | 'autumn';

const SEASONS: readonly Season[] = ['winter', 'spring', 'summer', 'autumn'];
const NAMES: Record<Season, [string, string]> = {
  winter: ['Zima', 'Winter'],
  spring: ['Wiosna', 'Spring'],
  summer: ['Lato', 'Summer'],
  autumn: ['Jesień', 'Autumn'],
};

/** The season of a local date: December to February winter, then three months each. */
export function seasonOf(date: Date): Season {
  return SEASONS[Math.floor(((date.getMonth() + 1) % 12) / 3)] as Season;
}

export function seasonName(season: Season): string {
  const [polish, english] = NAMES[season];
  return t(polish, english);
}

export function polishSeasonName(season: Season): string {
  return NAMES[season][0].toLocaleLowerCase('pl-PL');
}
