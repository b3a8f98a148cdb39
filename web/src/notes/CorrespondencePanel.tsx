import { useMemo, useState } from 'preact/hooks';
import { currentLocale, t } from '../foundation/language';
import { folderLabels, type FolderKey } from '../models/mailbox';
import type { MailMessage } from '../models/types';
import { rowMoment, rowSubject } from '../components/listRules';
import { ArrowDownLeft, ArrowUpRight } from './icons';
import { ToolHeader } from './NotePanel';
import {
  CORRESPONDENCE_PAGE,
  correspondenceWith,
  isOwnMessage,
  nextPage,
  ownAddresses,
  type NotesLink,
} from './noteModel';

function dateText(message: MailMessage): string {
  const moment = rowMoment(message);
  if (!moment) return t('Data nieznana', 'Date unknown');
  return new Intl.DateTimeFormat(currentLocale(), {
    day: 'numeric',
    month: 'short',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  }).format(moment);
}

export interface CorrespondencePanelProps {
  link: NotesLink;
  /** The open message (marked as current in the list). */
  message: MailMessage;
  counterparts: readonly string[];
  onClose: () => void;
}

/** The messages exchanged with the open message's counterpart, across every account. */
export function CorrespondencePanel({ link, message, counterparts, onClose }: CorrespondencePanelProps) {
  const [person, setPerson] = useState(counterparts[0] ?? '');
  const [shown, setShown] = useState(CORRESPONDENCE_PAGE);
  const own = useMemo(() => ownAddresses(link.accounts), [link.accounts]);
  const found = useMemo(() => (person ? correspondenceWith(link.messages, person) : []), [link.messages, person]);
  const labels = folderLabels();
  const more = Math.min(CORRESPONDENCE_PAGE, found.length - shown);

  return (
    <section
      class="sp-reader-tools sp-reader-tools-correspondence"
      aria-label={t('Korespondencja z nadawcą', 'Correspondence with sender')}
      onKeyDown={(event) => {
        event.stopPropagation();
        if (event.key === 'Escape') {
          event.preventDefault();
          onClose();
        }
      }}
    >
      <ToolHeader onClose={onClose}>
        {t('Korespondencja', 'Correspondence')} <span class="sp-correspondence-count">{found.length}</span>
      </ToolHeader>
      {counterparts.length > 1 ? (
        <label class="sp-correspondence-person">
          <span>{t('Osoba', 'Person')}</span>
          <select
            aria-label={t('Uczestnik korespondencji', 'Correspondence participant')}
            value={person}
            onChange={(event) => {
              setPerson(event.currentTarget.value);
              setShown(CORRESPONDENCE_PAGE);
            }}
          >
            {counterparts.map((address) => (
              <option key={address} value={address}>
                {address}
              </option>
            ))}
          </select>
        </label>
      ) : (
        <p class="sp-correspondence-person">{person || t('Brak adresu rozmówcy', 'No participant address')}</p>
      )}
      <p
        class="sp-reader-tools-caption"
        title={t('Wczytana korespondencja ze wszystkich kont', 'Loaded correspondence across all accounts')}
      >
        {t('Wszystkie konta · bez spamu, kosza i szkiców', 'All accounts · excluding spam, trash and drafts')}
      </p>
      {found.length === 0 ? (
        <p class="sp-correspondence-empty">
          {t(
            'Brak wiadomości z tą osobą w dostępnej korespondencji.',
            'No messages with this person in the available correspondence.',
          )}
        </p>
      ) : (
        <ul class="sp-correspondence-list" aria-label={t('Wiadomości z tą osobą', 'Messages with this person')}>
          {found.slice(0, shown).map((item) => {
            const sent = isOwnMessage(item, own);
            const direction = sent ? t('Wysłana', 'Sent') : t('Odebrana', 'Received');
            const account = link.accounts.find((entry) => entry.id === item.account)?.email ?? '';
            const folder = labels[item.folder as FolderKey] ?? item.folder ?? '';
            const current = item.id === message.id;
            return (
              <li key={item.id}>
                <button
                  type="button"
                  class={`sp-correspondence-item${current ? ' is-current' : ''}`}
                  aria-current={current ? 'true' : undefined}
                  onClick={() => link.open(item)}
                >
                  <span class="sp-correspondence-direction" title={direction}>
                    {sent ? (
                      <ArrowUpRight size={14} aria-hidden="true" />
                    ) : (
                      <ArrowDownLeft size={14} aria-hidden="true" />
                    )}
                  </span>
                  <span class="sp-correspondence-text">
                    <bdi class="sp-correspondence-subject">{rowSubject(item)}</bdi>
                    <span class="sp-correspondence-meta">
                      {direction} · {account} · {folder}
                    </span>
                  </span>
                  <span class="sp-correspondence-date">{dateText(item)}</span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {more > 0 ? (
        <button type="button" class="sp-button is-quiet" onClick={() => setShown(nextPage(shown, found.length))}>
          {t(`Pokaż kolejne ${more} · ${shown} z ${found.length}`, `Show next ${more} · ${shown} of ${found.length}`)}
        </button>
      ) : null}
    </section>
  );
}
