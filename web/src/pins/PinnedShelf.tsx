import { memo } from 'preact/compat';
import { useRef, useState } from 'preact/hooks';
import { t, useUiLanguage } from '../foundation/language';
import { Outside, outsideTitle } from '../foundation/outsideText';
import { folderLabels, type FolderKey } from '../models/mailbox';
import type { MailMessage } from '../models/types';
import { findRecordById } from '../components/conversations';
import { rowSender, rowSubject } from '../components/listRules';
import { contactName, type Contact } from '../contacts/contactModel';
import { ContactAvatar } from '../contacts/RecipientField';
import { GripVertical, Mail, Paperclip, Pin as PinIcon, PinOff } from './icons';
import { PIN_DRAG_TYPE, pinKey, type Pin } from './pinModel';
import './pins.css';

export interface ShelfItem {
  pin: Pin;
  key: string;
  title: string;
  subtitle: string;
  /** Title and subtitle come from a message or a contact (outside text), not from the program. */
  outside: boolean;
  /** A message's subtitle: its sender (outside text) and the folder's name. */
  sender?: string;
  folder?: string;
  message?: MailMessage;
  contact?: Contact;
}

/** What a pin shows: its item's title and subtitle, or that the item is gone. */
export function shelfItem(pin: Pin, messages: MailMessage[], contacts: readonly Contact[]): ShelfItem {
  const key = pinKey(pin);
  if (pin.kind === 'contact') {
    const contact = contacts.find((item) => item.id === pin.id);
    if (contact) return { pin, key, title: contactName(contact), subtitle: contact.email, outside: true, contact };
  } else {
    const message = findRecordById(messages, pin.id);
    if (message) {
      const folder = folderLabels()[message.folder as FolderKey] ?? message.folder ?? '';
      const sender = rowSender(message);
      const title = rowSubject(message);
      return { pin, key, title, subtitle: `${sender} · ${folder}`, outside: true, sender, folder, message };
    }
  }
  return {
    pin,
    key,
    title: t('Element niedostępny', 'Item unavailable'),
    subtitle: t('Możesz usunąć ten skrót', 'You can remove this shortcut'),
    outside: false,
  };
}

export interface PinnedShelfProps {
  pins: readonly Pin[];
  error: string;
  messages: MailMessage[];
  contacts: readonly Contact[];
  collapsed: boolean;
  onExpand: () => void;
  onOpenMail: (message: MailMessage) => void;
  onOpenContact: (contact: Contact) => void;
  onRemove: (pin: Pin) => void;
  onMove: (pin: Pin, target: Pin) => void;
}

/** The pinned items at the bottom of the sidebar: open, unpin, and reorder by dragging or with Alt+↑/↓. */
export const PinnedShelf = memo(function PinnedShelf(props: PinnedShelfProps) {
  const { pins, error, messages, contacts, collapsed, onExpand, onOpenMail, onOpenContact, onRemove, onMove } = props;
  // Drawn again when the interface language changes, though no prop did.
  useUiLanguage();
  const list = useRef<HTMLUListElement>(null);
  const [dragged, setDragged] = useState<string | null>(null);
  const [target, setTarget] = useState<string | null>(null);
  const grip = useRef<{ key: string; pointer: number } | null>(null);

  if (collapsed) {
    return (
      <button
        type="button"
        class="sp-icon-button sp-pins-expand"
        aria-label={t('Rozwiń przypięte', 'Expand pinned items')}
        title={t('Rozwiń przypięte', 'Expand pinned items')}
        onClick={onExpand}
      >
        <PinIcon size={16} aria-hidden="true" />
      </button>
    );
  }

  const items = pins.map((pin) => shelfItem(pin, messages, contacts));
  const byKey = new Map(items.map((item) => [item.key, item.pin]));
  const moveTo = (from: string | null, to: string | null): void => {
    const pin = from === null ? undefined : byKey.get(from);
    const onto = to === null ? undefined : byKey.get(to);
    if (pin && onto && from !== to) onMove(pin, onto);
  };
  const endDrag = (): void => {
    setDragged(null);
    setTarget(null);
  };
  // The row under the pointer, only among this shelf's rows.
  const rowKeyAt = (x: number, y: number): string | null => {
    const element = typeof document.elementFromPoint === 'function' ? document.elementFromPoint(x, y) : null;
    const row = element?.closest<HTMLElement>('[data-pin-key]');
    return row && list.current?.contains(row) ? (row.dataset['pinKey'] ?? null) : null;
  };

  return (
    <section class="sp-pins" aria-label={t('Przypięte', 'Pinned')}>
      <p class="sp-caption sp-pins-heading">
        {t('Przypięte', 'Pinned')} <span class="sp-pins-count">{pins.length}</span>
      </p>
      {error ? (
        <p class="sp-pins-error" role="alert">
          {error}
        </p>
      ) : null}
      {items.length === 0 ? (
        <p class="sp-pins-empty">{t('Przypnij wiadomość lub kontakt', 'Pin a message or contact')}</p>
      ) : (
        <ul
          ref={list}
          class="sp-pins-list"
          {...(items.length > 3 ? { tabIndex: 0, 'aria-label': t('Przewiń przypięte', 'Scroll pinned items') } : {})}
        >
          {items.map((item, index) => {
            const { message, contact } = item;
            const available = message !== undefined || contact !== undefined;
            const unread = message?.unread === true;
            const attachments = Array.isArray(message?.attachments) && message.attachments.length > 0;
            return (
              <li
                key={item.key}
                class={[
                  'sp-pin',
                  available ? '' : 'is-unavailable',
                  dragged === item.key ? 'is-dragging' : '',
                  target === item.key && dragged !== item.key ? 'is-drop-target' : '',
                ]
                  .filter(Boolean)
                  .join(' ')}
                data-pin-key={item.key}
                draggable
                onDragStart={(event) => {
                  event.dataTransfer?.setData(PIN_DRAG_TYPE, item.key);
                  if (event.dataTransfer) event.dataTransfer.effectAllowed = 'move';
                  setDragged(item.key);
                }}
                onDragOver={(event) => {
                  if (!event.dataTransfer?.types.includes(PIN_DRAG_TYPE)) return;
                  event.preventDefault();
                  setTarget(item.key);
                }}
                onDrop={(event) => {
                  const from = event.dataTransfer?.getData(PIN_DRAG_TYPE) ?? '';
                  if (!from) return;
                  event.preventDefault();
                  moveTo(from, item.key);
                  endDrag();
                }}
                onDragEnd={endDrag}
                onKeyDown={(event) => {
                  if (!event.altKey || (event.key !== 'ArrowUp' && event.key !== 'ArrowDown')) return;
                  const neighbour = items[index + (event.key === 'ArrowUp' ? -1 : 1)];
                  event.preventDefault();
                  event.stopPropagation();
                  if (neighbour) moveTo(item.key, neighbour.key);
                }}
              >
                <button
                  type="button"
                  class="sp-pin-grip"
                  aria-label={t(`Zmień kolejność: ${item.title}`, `Reorder: ${item.title}`)}
                  title={t('Przeciągnij lub użyj Alt + ↑ / ↓', 'Drag or use Alt + ↑ / ↓')}
                  onPointerDown={(event) => {
                    grip.current = { key: item.key, pointer: event.pointerId };
                    event.currentTarget.setPointerCapture?.(event.pointerId);
                    setDragged(item.key);
                  }}
                  onPointerMove={(event) => {
                    if (grip.current?.pointer !== event.pointerId) return;
                    setTarget(rowKeyAt(event.clientX, event.clientY));
                  }}
                  onPointerUp={(event) => {
                    const started = grip.current;
                    if (started?.pointer !== event.pointerId) return;
                    grip.current = null;
                    moveTo(started.key, rowKeyAt(event.clientX, event.clientY));
                    endDrag();
                  }}
                  onPointerCancel={() => {
                    grip.current = null;
                    endDrag();
                  }}
                >
                  <GripVertical size={14} aria-hidden="true" />
                </button>
                <button
                  type="button"
                  class={`sp-pin-open${unread ? ' is-unread' : ''}`}
                  disabled={!available}
                  aria-label={t(`Otwórz przypięty element: ${item.title}`, `Open pinned item: ${item.title}`)}
                  onClick={() => {
                    if (message) onOpenMail(message);
                    else if (contact) onOpenContact(contact);
                  }}
                >
                  {contact ? (
                    <ContactAvatar contact={contact} />
                  ) : (
                    <span class="sp-pin-icon" aria-hidden="true">
                      <Mail size={15} />
                    </span>
                  )}
                  <span class="sp-pin-text">
                    {item.outside ? (
                      <>
                        <Outside text={item.title} class="sp-pin-title" clamped />
                        {item.sender !== undefined ? (
                          <span class="sp-pin-subtitle" title={outsideTitle(item.subtitle)}>
                            <bdi>{item.sender}</bdi> · {item.folder}
                          </span>
                        ) : (
                          <Outside text={item.subtitle} class="sp-pin-subtitle" clamped />
                        )}
                      </>
                    ) : (
                      <>
                        <span class="sp-pin-title">{item.title}</span>
                        <span class="sp-pin-subtitle">{item.subtitle}</span>
                      </>
                    )}
                  </span>
                  {attachments ? <Paperclip size={12} aria-hidden="true" class="sp-pin-mark" /> : null}
                </button>
                <button
                  type="button"
                  class="sp-icon-button sp-pin-remove"
                  aria-label={t(`Odepnij: ${item.title}`, `Unpin: ${item.title}`)}
                  title={t('Odepnij', 'Unpin')}
                  onClick={() => onRemove(item.pin)}
                >
                  <PinOff size={14} aria-hidden="true" />
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
});
