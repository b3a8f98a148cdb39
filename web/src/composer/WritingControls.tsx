import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../foundation/language';
import { Check, ChevronDown } from './icons';
import {
  CLOSINGS,
  closingText,
  GREETINGS,
  greetingText,
  type ClosingId,
  type GreetingId,
  type WritingFrame,
} from './writing';

export function GreetingChooser({
  frame,
  disabled,
  onChoose,
}: {
  frame: WritingFrame;
  disabled?: boolean;
  onChoose: (id: GreetingId | null) => void;
}) {
  return (
    <div class="sp-writing-greetings">
      <span class="sp-writing-intro">{t('Jak zaczynamy?', 'How shall we start?')}</span>
      <div role="group" aria-label={t('Wybierz powitanie', 'Choose a greeting')} class="sp-writing-options">
        {GREETINGS.map((greeting) => {
          const pressed = frame.greeting === greeting.id;
          return (
            <button
              key={greeting.id}
              type="button"
              class={`sp-writing-option${pressed ? ' is-active' : ''}`}
              aria-pressed={pressed}
              disabled={disabled}
              onClick={() => onChoose(greeting.id)}
            >
              {pressed ? <Check size={13} aria-hidden="true" /> : null}
              {greetingText(greeting.id)}
            </button>
          );
        })}
        {frame.greeting !== null ? (
          <button
            type="button"
            class="sp-writing-clear"
            aria-label={t('Usuń powitanie', 'Remove greeting')}
            title={t('Bez powitania', 'No greeting')}
            disabled={disabled}
            onClick={() => onChoose(null)}
          >
            ×
          </button>
        ) : null}
      </div>
    </div>
  );
}

type MenuItem = { kind: 'closing'; id: ClosingId } | { kind: 'match' } | { kind: 'none' };

export function ClosingChooser({
  frame,
  disabled,
  onSet,
  onMatch,
}: {
  frame: WritingFrame;
  disabled?: boolean;
  onSet: (id: ClosingId | null) => void;
  onMatch: () => void;
}) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const focusFirst = useRef(false);

  const current = frame.closing !== null ? closingText(frame.closing) : '';

  const buttons = (): HTMLButtonElement[] => [
    ...(menu.current?.querySelectorAll<HTMLButtonElement>('[role^="menuitem"]') ?? []),
  ];

  useEffect(() => {
    if (!open) return undefined;
    if (focusFirst.current) {
      focusFirst.current = false;
      buttons()[0]?.focus();
    }
    const onPointer = (event: PointerEvent | MouseEvent): void => {
      const target = event.target as Node | null;
      if (target && (menu.current?.contains(target) || trigger.current?.contains(target))) return;
      setOpen(false);
    };
    document.addEventListener('pointerdown', onPointer, true);
    document.addEventListener('mousedown', onPointer, true);
    return () => {
      document.removeEventListener('pointerdown', onPointer, true);
      document.removeEventListener('mousedown', onPointer, true);
    };
  }, [open]);

  const closeMenu = (): void => {
    setOpen(false);
    trigger.current?.focus();
  };

  const run = (item: MenuItem): void => {
    if (item.kind === 'closing') onSet(item.id);
    else if (item.kind === 'match') onMatch();
    else onSet(null);
    closeMenu();
  };

  const onMenuKey = (event: KeyboardEvent): void => {
    const list = buttons();
    const index = list.indexOf(document.activeElement as HTMLButtonElement);
    let next = -1;
    if (event.key === 'ArrowDown') next = (index + 1) % list.length;
    else if (event.key === 'ArrowUp') next = (index - 1 + list.length) % list.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = list.length - 1;
    else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closeMenu();
      return;
    } else return;
    event.preventDefault();
    list[next]?.focus();
  };

  const noneChecked = frame.closing === null && !frame.automaticClosing;
  const label = current !== '' ? current : t('bez zakończenia', 'no closing');

  return (
    <div class="sp-writing-closing">
      <span class="sp-writing-label">{t('Zakończenie', 'Closing')}</span>
      <button
        ref={trigger}
        type="button"
        class="sp-writing-trigger"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={t(`Wybierz zakończenie: ${label}`, `Choose a closing: ${label}`)}
        disabled={disabled}
        onClick={() => setOpen((value) => !value)}
        onKeyDown={(event) => {
          if (event.key === 'ArrowDown' && !open) {
            event.preventDefault();
            focusFirst.current = true;
            setOpen(true);
          } else if (event.key === 'Escape' && open) {
            // Closes the menu opened by a click, not the composer around it.
            event.preventDefault();
            event.stopPropagation();
            closeMenu();
          }
        }}
      >
        {current !== '' ? current : t('Wybierz zakończenie', 'Choose a closing')}
        <ChevronDown size={13} aria-hidden="true" />
      </button>
      <span class={`sp-writing-mark${frame.automaticClosing ? ' is-automatic' : ''}`}>
        {frame.automaticClosing
          ? t('Zakończenie dobrane do powitania', 'Closing matched to the greeting')
          : t('Twój wybór zakończenia', 'Your choice of closing')}
      </span>
      {open ? (
        <div
          ref={menu}
          class="sp-writing-menu"
          role="menu"
          aria-label={t('Formy zakończenia wiadomości', 'Message closing styles')}
          onKeyDown={onMenuKey}
        >
          <p class="sp-writing-menu-heading">{t('DOBRY KONIEC ROZMOWY', 'A GOOD WAY TO SIGN OFF')}</p>
          {CLOSINGS.map((closing) => (
            <button
              key={closing.id}
              type="button"
              role="menuitemradio"
              aria-checked={frame.closing === closing.id}
              onClick={() => run({ kind: 'closing', id: closing.id })}
            >
              {closingText(closing.id)}
            </button>
          ))}
          <hr />
          <button
            type="button"
            role="menuitemcheckbox"
            aria-checked={frame.automaticClosing}
            onClick={() => run({ kind: 'match' })}
          >
            {t('Dobierz do powitania', 'Match to the greeting')}
          </button>
          <button type="button" role="menuitemradio" aria-checked={noneChecked} onClick={() => run({ kind: 'none' })}>
            {t('Bez zakończenia', 'No closing')}
          </button>
        </div>
      ) : null}
    </div>
  );
}
