import { useEffect, useRef, useState } from 'preact/hooks';
import { memo } from 'preact/compat';
import { currentLocale, useUiLanguage } from '../foundation/language';
import { Leaf, Snowflake, Sprout, Sun } from './icons';
import {
  calendarDay,
  dayLabel,
  leftLabel,
  ordinalText,
  remainingText,
  rollOver,
  TRANSITION_MS,
  WAVE_ORDER,
  yearModel,
  type Season,
  type TransitionKind,
  type YearModel,
} from './yearModel';
import './clock.css';

interface Transition {
  id: number;
  kind: TransitionKind;
  previous: number;
  current: number;
}

interface ClockState {
  now: number;
  transition: Transition | null;
}

const PARTICLES = [
  [-22, 8, 19, -35],
  [-14, 18, 22, 32],
  [-5, 11, 18, -21],
  [8, 14, 22, 28],
  [17, 8, 17, -34],
  [22, 15, 20, 38],
] as const;

const clamp = (value: number, low: number, high: number): number => Math.min(high, Math.max(low, value));

function reducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

/** Keeps the time: a tick at every whole minute while the page is shown, and the midnight roll-over. */
export function useClock(): ClockState {
  const [state, setState] = useState<ClockState>(() => ({ now: Date.now(), transition: null }));
  const last = useRef({ now: state.now, latestDay: calendarDay(state.now), sequence: 0 });
  useEffect(() => {
    let tick: ReturnType<typeof setTimeout> | null = null;
    let ending: ReturnType<typeof setTimeout> | null = null;
    const clear = (): void => {
      if (tick !== null) clearTimeout(tick);
      tick = null;
    };
    const update = (fromTimer: boolean): void => {
      clear();
      if (document.hidden) {
        if (ending !== null) clearTimeout(ending);
        ending = null;
        setState((current) => (current.transition ? { ...current, transition: null } : current));
        return;
      }
      const now = Date.now();
      const memory = last.current;
      const kind = fromTimer && !reducedMotion() ? rollOver(memory.now, now, memory.latestDay) : null;
      memory.latestDay = Math.max(memory.latestDay, calendarDay(now));
      const previous = memory.now;
      memory.now = now;
      if (kind) {
        memory.sequence += 1;
        const transition = { id: memory.sequence, kind, previous, current: now };
        setState({ now, transition });
        if (ending !== null) clearTimeout(ending);
        ending = setTimeout(() => {
          ending = null;
          setState((current) =>
            current.transition?.id === transition.id ? { ...current, transition: null } : current,
          );
        }, TRANSITION_MS);
      } else {
        setState((current) => ({ now, transition: current.transition }));
      }
      tick = setTimeout(() => update(true), 60_000 - (now % 60_000));
    };
    const sync = (): void => update(false);
    update(false);
    document.addEventListener('visibilitychange', sync);
    const motion =
      typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
    motion?.addEventListener?.('change', sync);
    return () => {
      clear();
      if (ending !== null) clearTimeout(ending);
      document.removeEventListener('visibilitychange', sync);
      motion?.removeEventListener?.('change', sync);
    };
  }, []);
  return state;
}

/** A changing text: the new value, and during a roll-over the previous one beside it for the swap. */
function Swap({ value, previous }: { value: string; previous: string | null }) {
  return (
    <span class="sp-clock-swap">
      <span class="sp-clock-value">{value}</span>
      {previous !== null && previous !== value ? (
        <span class="sp-clock-value is-previous" aria-hidden="true">
          {previous}
        </span>
      ) : null}
    </span>
  );
}

function SeasonIcon({ season, size = 13 }: { season: Season; size?: number }) {
  const Icon = { snowflake: Snowflake, sprout: Sprout, sun: Sun, leaf: Leaf }[season.icon];
  return <Icon size={size} aria-hidden="true" style={{ color: season.iconColour }} />;
}

interface Texts {
  weekday: string;
  date: string;
  shortDate: string;
  time: string;
  ordinal: string;
  remaining: string;
}

function textsOf(now: Date, model: YearModel, locale: string): Texts {
  const weekday = new Intl.DateTimeFormat(locale, { weekday: 'long' }).format(now);
  return {
    weekday: weekday.charAt(0).toLocaleUpperCase(locale) + weekday.slice(1),
    date: new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'long', year: 'numeric' }).format(now),
    shortDate: new Intl.DateTimeFormat(locale, { day: '2-digit', month: '2-digit', year: 'numeric' }).format(now),
    time: new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(now),
    ordinal: ordinalText(model),
    remaining: remainingText(model),
  };
}

function RollOverEffect({ month, season }: { month: number; season: Season }) {
  const column = month % 4;
  const row = Math.floor(month / 4);
  const x = 22.5 + 15 * column;
  const y = 23 + 15 * row;
  const direction = row === 0 ? 1 : -1;
  const shape = season.id === 'winter' ? 'snowflake' : season.id === 'summer' ? 'ray' : 'leaf';
  return (
    <span
      class="sp-clock-effect"
      aria-hidden="true"
      style={{
        '--clock-active-col': String(column),
        '--clock-active-row': String(row),
        '--clock-halo-offset': row === 2 ? '-1.5px' : '0px',
      }}
    >
      <svg class="sp-clock-trail" viewBox="0 0 57 42">
        <defs>
          <linearGradient id="sp-clock-trail-gradient" x1="0" x2="1" y1="0" y2="0">
            <stop offset="0%" stop-color={season.effect.light} />
            <stop offset="100%" stop-color={season.effect.deep} />
          </linearGradient>
        </defs>
        <path d="M6 6H51V21H6V36H51" fill="none" stroke="url(#sp-clock-trail-gradient)" />
      </svg>
      <span class="sp-clock-halo" />
      {PARTICLES.map(([dx, dy, apex, rotation], index) => (
        <span
          key={index}
          class={`sp-clock-particle is-${shape}`}
          style={{
            '--particle-x': `${clamp(x + dx, 5, 85) - x}px`,
            '--particle-y': `${clamp(y + direction * dy, 17, 53) - y}px`,
            '--particle-apex': `${clamp(y + direction * apex, 17, 53) - y}px`,
            '--particle-delay': `${700 + 70 * index}ms`,
            '--particle-rotate-start': `${rotation}deg`,
            '--particle-rotate-mid': `${rotation + 45}deg`,
            '--particle-rotate-end': `${rotation + 105}deg`,
            '--particle-colour': index % 2 === 0 ? season.effect.light : season.effect.deep,
          }}
        />
      ))}
    </span>
  );
}

const CAPTIONS: Record<TransitionKind, [string, string]> = {
  day: ['Nowy dzień', 'New day'],
  month: ['Nowy miesiąc', 'New month'],
  year: ['Nowy rok', 'New year'],
};

/** The header's clock and year calendar: time, date, season, the twelve-month strip and the days left. */
export const HeaderClock = memo(function HeaderClock() {
  // Only its own tick and the interface language draw it again, not every render of the header.
  useUiLanguage();
  const { now, transition } = useClock();
  const locale = currentLocale();
  const date = new Date(now);
  const model = yearModel(date, locale);
  const texts = textsOf(date, model, locale);
  const before = transition
    ? textsOf(new Date(transition.previous), yearModel(new Date(transition.previous), locale), locale)
    : null;
  const english = model.english;
  const month = model.months[model.currentMonthIndex];
  const progress = Number(model.monthProgressPercent.toFixed(6)).toString();
  const label =
    [texts.weekday, texts.date, texts.time, dayLabel(model), leftLabel(model)].join(', ') + (english ? '' : ' roku');
  const stripLabel = english
    ? `Year ${model.year}. Current season: ${model.season.name}. ${month?.name}: ${progress}% of the month. ${dayLabel(model)} · ${leftLabel(model)}`
    : `Rok ${model.year}. Bieżąca pora roku: ${model.season.name}. ${month?.name}: ${progress}% miesiąca. ${dayLabel(model)} · ${leftLabel(model)} roku`;
  const classes = `sp-clock${transition ? ' is-midnight-changing' : ''}`;
  return (
    <time
      class={classes}
      dateTime={date.toISOString()}
      aria-label={label}
      {...(transition ? { 'data-transition-id': String(transition.id), 'data-transition-kind': transition.kind } : {})}
      style={{
        '--clock-season-accent': model.season.accent,
        '--clock-effect-light': model.season.effect.light,
        '--clock-effect-deep': model.season.effect.deep,
      }}
    >
      <span class="sp-clock-time">
        <Swap value={texts.time} previous={before?.time ?? null} />
      </span>
      <span class="sp-clock-date">
        <Swap value={texts.weekday} previous={before?.weekday ?? null} />
        <Swap value={texts.date} previous={before?.date ?? null} />
        <span class="sp-clock-short-date">
          <Swap value={texts.shortDate} previous={before?.shortDate ?? null} />
        </span>
      </span>
      <span class="sp-clock-season">
        <SeasonIcon season={model.season} />
        {english ? 'Today' : 'Dziś'}: {model.season.name.toLocaleLowerCase(locale)}
      </span>
      {transition ? (
        <span class="sp-clock-caption">{english ? CAPTIONS[transition.kind][1] : CAPTIONS[transition.kind][0]}</span>
      ) : null}
      <span class="sp-clock-strip" role="img" tabIndex={0} aria-label={stripLabel}>
        {model.months.map((cell) => (
          <span
            key={cell.index}
            class={`sp-clock-month is-${cell.state}`}
            title={`${cell.name} · ${(english ? cell.season.english : cell.season.polish).toLocaleLowerCase(locale)}`}
            style={{
              '--month-color': cell.colour,
              '--month-gradient': cell.gradient,
              '--month-progress': `${cell.progressPercent}%`,
              '--clock-wave-order': String(WAVE_ORDER.indexOf(cell.index as (typeof WAVE_ORDER)[number])),
            }}
          />
        ))}
      </span>
      {transition ? <RollOverEffect month={model.currentMonthIndex} season={model.season} /> : null}
      <span class="sp-clock-ordinal">
        <Swap value={texts.ordinal} previous={before?.ordinal ?? null} />
      </span>
      <span class="sp-clock-remaining">
        <Swap value={texts.remaining} previous={before?.remaining ?? null} />
      </span>
    </time>
  );
});
