import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Archive, MailOpen, RotateCcw, Trash2, X } from './icons';
import { t } from '../foundation/language';
import { isDesktopApp } from '../foundation/runMode';
import { sendToKivo, type KivoMode } from '../kivo/kivoRules';
import { rowSubject } from '../components/listRules';
import { OrganizationDialog } from '../components/OrganizationDialog';
import { isImportant } from '../models/mailbox';
import type { MailMessage } from '../models/types';
import { allInTrash, LABELS, labelName, purgeTitle, snoozeOptions, HOUR_MS } from './actionRules';
import type { MailPins } from '../pins/pinModel';
import type { MessageActions } from './useMessageActions';
import './actions.css';

const MENU_WIDTH = 230;

/**
 * A button of the batch bar: an icon with the action's text as its name and
 * tooltip, so that the bar stays one line in the list column.
 */
function BulkButton({
  label,
  danger = false,
  disabled = false,
  onClick,
  children,
}: {
  label: string;
  danger?: boolean;
  disabled?: boolean;
  onClick: () => void;
  children: ComponentChildren;
}) {
  return (
    <button
      type="button"
      class={`sp-icon-button${danger ? ' is-danger' : ''}`}
      aria-label={label}
      title={label}
      disabled={disabled}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

/** The batch bar over the list while messages are checked. */
export function BatchBar({
  actions,
  visible,
  checked,
  setChecked,
  disabled,
}: {
  actions: MessageActions;
  visible: MailMessage[];
  checked: ReadonlySet<string>;
  setChecked: (next: ReadonlySet<string>) => void;
  disabled: boolean;
}) {
  if (checked.size === 0) return null;
  const allChecked = visible.length > 0 && visible.every((message) => checked.has(message.id));
  const inTrash = allInTrash(actions.targets());
  const off = disabled || actions.busy || actions.replySaving;
  return (
    <div class="sp-bulkbar" role="toolbar" aria-label={t('Zaznaczone wiadomości', 'Selected messages')}>
      <input
        type="checkbox"
        checked={allChecked}
        aria-label={t('Zaznacz wszystkie widoczne wiadomości', 'Select all visible messages')}
        title={t('Zaznacz wszystkie widoczne wiadomości', 'Select all visible messages')}
        onChange={() => setChecked(allChecked ? new Set() : new Set(visible.map((message) => message.id)))}
      />
      <span class="sp-bulkbar-count">{t(`Zaznaczono: ${checked.size}`, `${checked.size} selected`)}</span>
      <BulkButton
        label={t('Oznacz zaznaczone jako przeczytane', 'Mark selected messages as read')}
        disabled={off}
        onClick={() => actions.change({ kind: 'read' })}
      >
        <MailOpen size={16} aria-hidden="true" />
      </BulkButton>
      {inTrash ? (
        <>
          <BulkButton
            label={t(
              'Przywróć zaznaczone do poprzednich folderów',
              'Restore selected messages to their previous folders',
            )}
            disabled={off}
            onClick={() => actions.restore()}
          >
            <RotateCcw size={16} aria-hidden="true" />
          </BulkButton>
          <BulkButton
            label={t('Usuń trwale zaznaczone wiadomości', 'Permanently delete selected messages')}
            danger
            disabled={off}
            onClick={() => actions.askPurge()}
          >
            <Trash2 size={16} aria-hidden="true" />
          </BulkButton>
        </>
      ) : (
        <>
          <BulkButton
            label={t('Archiwizuj zaznaczone wiadomości', 'Archive selected messages')}
            disabled={off}
            onClick={() => actions.change({ kind: 'archive', batch: true })}
          >
            <Archive size={16} aria-hidden="true" />
          </BulkButton>
          <BulkButton
            label={t('Usuń zaznaczone wiadomości', 'Delete selected messages')}
            danger
            disabled={off}
            onClick={() => actions.change({ kind: 'trash', batch: true })}
          >
            <Trash2 size={16} aria-hidden="true" />
          </BulkButton>
        </>
      )}
      <BulkButton label={t('Anuluj zaznaczenie', 'Clear selection')} onClick={() => setChecked(new Set())}>
        <X size={16} aria-hidden="true" />
      </BulkButton>
    </div>
  );
}

interface MenuItem {
  label: string;
  hint?: string;
  danger?: boolean;
  run: () => void;
}

/** Moves the focus among the enabled items of a menu with wrap-around. */
function moveFocus(container: HTMLElement, key: string): boolean {
  const items = [...container.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not(:disabled)')];
  if (items.length === 0) return false;
  const index = items.indexOf(document.activeElement as HTMLButtonElement);
  let next: number;
  if (key === 'Home') next = 0;
  else if (key === 'End') next = items.length - 1;
  else if (key === 'ArrowDown' || key === 'Tab') next = (index + 1) % items.length;
  else if (key === 'ArrowUp' || key === 'ShiftTab') next = (index - 1 + items.length) % items.length;
  else return false;
  items[next]?.focus();
  return true;
}

/** The context menu of one message ("Message actions"). */
export function ContextMenu({ actions, pins }: { actions: MessageActions; pins?: MailPins | null }) {
  const state = actions.menu;
  const element = useRef<HTMLDivElement>(null);
  const message = state ? actions.find(state.id) : undefined;

  useEffect(() => {
    if (!state) return undefined;
    const timer = setTimeout(
      () => element.current?.querySelector<HTMLElement>('[role="menuitem"]:not(:disabled)')?.focus(),
      30,
    );
    const onPointer = (event: MouseEvent): void => {
      if (element.current && event.target instanceof Node && element.current.contains(event.target)) return;
      actions.closeMenu();
    };
    const onResize = (): void => actions.closeMenu();
    document.addEventListener('mousedown', onPointer, true);
    window.addEventListener('resize', onResize);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('mousedown', onPointer, true);
      window.removeEventListener('resize', onResize);
    };
  }, [state?.id, state?.x, state?.y]);

  if (!state || !message) return null;
  const inTrash = message.folder === 'trash';
  const id = message.id;
  const items: Array<MenuItem | 'separator'> = [
    { label: t('Odpowiedz', 'Reply'), hint: 'R', run: () => actions.replyTo(id) },
    message.unread === true
      ? { label: t('Oznacz jako przeczytane', 'Mark as read'), run: () => actions.change({ kind: 'read' }, [id]) }
      : {
          label: t('Oznacz jako nieprzeczytane', 'Mark as unread'),
          run: () => actions.change({ kind: 'unread' }, [id]),
        },
  ];
  if (pins) {
    const pin = (): void => {
      actions.closeMenu();
      pins.toggle(id);
    };
    items.push(
      pins.isPinned(id)
        ? { label: t('Odepnij od panelu', 'Unpin from panel'), run: pin }
        : { label: t('Przypnij do panelu', 'Pin to panel'), run: pin },
    );
  }
  items.push(
    isImportant(message)
      ? { label: t('Usuń oznaczenie ważności', 'Remove importance'), hint: 'I', run: () => actions.importance([id]) }
      : { label: t('Oznacz jako ważną', 'Mark as important'), hint: 'I', run: () => actions.importance([id]) },
    message.starred === true
      ? { label: t('Usuń gwiazdkę', 'Unstar'), run: () => actions.change({ kind: 'star', value: false }, [id]) }
      : { label: t('Oznacz gwiazdką', 'Star'), run: () => actions.change({ kind: 'star', value: true }, [id]) },
    inTrash
      ? { label: t('Przywróć do poprzedniego folderu', 'Restore to previous folder'), run: () => actions.restore([id]) }
      : { label: t('Archiwizuj', 'Archive'), hint: 'E', run: () => actions.change({ kind: 'archive' }, [id]) },
  );
  if (!inTrash && message.folder !== 'inbox') {
    items.push({
      label: t('Przywróć do Odebranych', 'Restore to Inbox'),
      run: () => actions.change({ kind: 'restore-to-inbox' }, [id]),
    });
  }
  if (isDesktopApp) {
    const toKivo = (mode: KivoMode): void => {
      actions.closeMenu();
      sendToKivo(message, mode, true);
    };
    items.push(
      { label: t('Wyślij do Kivo', 'Send to Kivo'), run: () => toKivo('message') },
      { label: t('Załączniki do Kivo', 'Attachments to Kivo'), run: () => toKivo('attachments') },
    );
  }
  const opener = state.opener;
  items.push(
    { label: t('Odłóż wiadomość', 'Snooze message'), run: () => actions.openPanel('snooze', id, opener) },
    { label: t('Zmień etykietę', 'Change label'), run: () => actions.openPanel('label', id, opener) },
  );
  if (message.snoozedUntil !== undefined && message.snoozedUntil !== null) {
    items.push({ label: t('Cofnij odłożenie', 'End snooze'), run: () => actions.change({ kind: 'end-snooze' }, [id]) });
  }
  items.push(
    'separator',
    inTrash
      ? { label: t('Usuń trwale', 'Delete permanently'), danger: true, run: () => actions.askPurge([id]) }
      : {
          label: t('Przenieś do kosza', 'Move to Trash'),
          hint: 'Del',
          danger: true,
          run: () => actions.change({ kind: 'trash' }, [id]),
        },
  );

  const width = typeof window.innerWidth === 'number' ? window.innerWidth : 1280;
  const height = typeof window.innerHeight === 'number' ? window.innerHeight : 800;
  const left = Math.max(8, Math.min(state.x - MENU_WIDTH, width - 238));
  const top = Math.max(8, Math.min(state.y, height - 398));

  return (
    <div
      ref={element}
      class="sp-context"
      role="menu"
      aria-label={t('Akcje wiadomości', 'Message actions')}
      style={{ left: `${left}px`, top: `${top}px` }}
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.preventDefault();
          event.stopPropagation();
          actions.closeMenu();
          return;
        }
        const key = event.key === 'Tab' && event.shiftKey ? 'ShiftTab' : event.key;
        if (element.current && moveFocus(element.current, key)) {
          event.preventDefault();
          event.stopPropagation();
        }
      }}
    >
      <p class="sp-context-heading">{t('WIADOMOŚĆ', 'MESSAGE')}</p>
      {items.map((item, index) =>
        item === 'separator' ? (
          <hr key={`separator-${index}`} class="sp-context-separator" />
        ) : (
          <button
            key={item.label}
            type="button"
            role="menuitem"
            class={`sp-context-item${item.danger ? ' is-danger' : ''}`}
            disabled={actions.busy}
            onClick={item.run}
          >
            <span>{item.label}</span>
            {item.hint ? <kbd class="sp-hint">{item.hint}</kbd> : null}
          </button>
        ),
      )}
    </div>
  );
}

function clock(time: number): string {
  const date = new Date(time);
  return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
}

/** The snooze and label panels opened from the context menu. */
export function ActionPanel({ actions }: { actions: MessageActions }) {
  const state = actions.panel;
  const [now] = useState(() => Date.now());
  if (!state) return null;
  const message = actions.find(state.id);
  const snooze = state.kind === 'snooze';
  const title = snooze ? t('Odłóż wiadomość', 'Snooze message') : t('Zmień etykietę', 'Change label');
  return (
    <OrganizationDialog title={title} kind={state.kind} onClose={actions.closePanel}>
      {!message ? (
        <p class="sp-organization-empty">
          {t('Wiadomość nie jest już dostępna', 'This message is no longer available')}
        </p>
      ) : snooze ? (
        <div class="sp-organization-section sp-action-options">
          {snoozeOptions('panel').map((option) => (
            <button
              key={option.hours}
              type="button"
              class="sp-action-option"
              disabled={actions.panelBusy}
              onClick={() => actions.change({ kind: 'snooze', hours: option.hours, from: 'panel' }, [message.id])}
            >
              <span>{option.label}</span>
              <span class="sp-action-option-time">{clock(now + option.hours * HOUR_MS)}</span>
            </button>
          ))}
        </div>
      ) : (
        <div class="sp-organization-section sp-action-options">
          {[null, ...LABELS].map((label) => (
            <button
              key={label ?? 'none'}
              type="button"
              class="sp-action-option"
              aria-pressed={(message.label ?? null) === label}
              disabled={actions.panelBusy}
              onClick={() => actions.change({ kind: 'label', label }, [message.id])}
            >
              <span>{label ? labelName(label) : t('Bez etykiety', 'No label')}</span>
            </button>
          ))}
        </div>
      )}
    </OrganizationDialog>
  );
}

/** The confirmation before messages are deleted from Trash for good. */
export function PurgeDialog({ actions }: { actions: MessageActions }) {
  const listed = actions.purge;
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!listed) return undefined;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    box.current?.querySelector<HTMLButtonElement>('.trash-purge-cancel')?.focus();
    return () => {
      if (opener?.isConnected) opener.focus();
    };
  }, [listed]);
  if (!listed) return null;
  const only = listed.length === 1 ? listed[0] : undefined;
  return (
    <div
      class="trash-purge-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) actions.cancelPurge();
      }}
    >
      <div
        ref={box}
        class="trash-purge-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="trash-purge-title"
        aria-describedby="trash-purge-text"
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            actions.cancelPurge();
          } else if (event.key === 'Tab') {
            event.preventDefault();
            const buttons = [...(box.current?.querySelectorAll<HTMLButtonElement>('button') ?? [])];
            const index = buttons.indexOf(document.activeElement as HTMLButtonElement);
            buttons[(index + (event.shiftKey ? buttons.length - 1 : 1)) % buttons.length]?.focus();
          }
        }}
      >
        <h2 id="trash-purge-title">{purgeTitle(listed.length)}</h2>
        <p id="trash-purge-text">
          {t(
            'Wiadomości i ich załączniki zostaną trwale usunięte z Kosza. Tej operacji nie można cofnąć.',
            'The messages and their attachments will be permanently deleted from Trash. This action cannot be undone.',
          )}
        </p>
        {only ? <p class="trash-purge-subject">{rowSubject(only)}</p> : null}
        <div class="trash-purge-buttons">
          <button type="button" class="sp-button trash-purge-cancel" onClick={actions.cancelPurge}>
            {t('Anuluj', 'Cancel')}
          </button>
          <button type="button" class="sp-button is-danger" onClick={actions.confirmPurge}>
            {t('Usuń trwale', 'Delete permanently')}
          </button>
        </div>
      </div>
    </div>
  );
}

/** The activity overlay while a long operation runs. */
export function OperationOverlay({
  label,
  replySaving = false,
}: {
  label: string | null;
  /** An open reply is being saved before the composer opens. */
  replySaving?: boolean;
}) {
  if (!label && !replySaving) return null;
  return (
    <div class="mail-activity" role="status" aria-live="polite">
      <strong>{label ?? t('Otwieranie edytora wiadomości…', 'Opening message composer…')}</strong>
      <span>
        {label
          ? t('Czekam na potwierdzenie operacji.', 'Waiting for confirmation.')
          : t('Zapisuję odpowiedź przed dodaniem załączników.', 'Saving your reply before adding attachments.')}
      </span>
    </div>
  );
}
