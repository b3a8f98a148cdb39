// The new-mail popup's page: shows the newest valid record, reports each
// generation ready once and sends at most one action ("open" or "dismiss") per
// generation. The shell decides when the popup appears and goes.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge/bridge';
import { currentLocale, t, useUiLanguage } from '../foundation/language';
import { outsideTitle } from '../foundation/outsideText';
import { X } from '../icons/x';
import { avatarStyle } from '../models/avatar-model';
import {
  isPolishFew,
  readMailPopupRecord,
  shownEntries,
  type MailPopupRecord,
  type PopupEntry,
} from './mailPopupRecord';

export const MAIL_POPUP_EVENT = 'velmra:mail-popup';

function countNoun(n: number): string {
  if (n === 1) return t('nowa wiadomość', 'new message');
  return isPolishFew(n) ? t('nowe wiadomości', 'new messages') : t('nowych wiadomości', 'new messages');
}

const senderName = (entry: PopupEntry): string =>
  entry.sender || entry.email || t('Nieznany nadawca', 'Unknown sender');
const subjectOf = (entry: PopupEntry): string => entry.subject || t('Bez tematu', 'No subject');

function Avatar({ entry, small }: { entry?: PopupEntry; small?: boolean }) {
  const name = entry?.sender || 'Velmora';
  const style = avatarStyle(name, entry?.email ?? '');
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [entry?.avatar]);
  return (
    <span
      class={small ? 'popup-avatar popup-avatar-small' : 'popup-avatar'}
      role="img"
      aria-label={t(`Awatar: ${name}`, `Avatar: ${name}`)}
      style={{ background: `linear-gradient(${style.angle + 135}deg, ${style.from}, ${style.to})` }}
    >
      {style.initials}
      {entry?.avatar && !failed ? <img src={entry.avatar} alt="" onError={() => setFailed(true)} /> : null}
    </span>
  );
}

function remainingLabel(remaining: number, formatted: string): { text: string; label: string } {
  const word = remaining === 1 ? 'pozostała' : isPolishFew(remaining) ? 'pozostałe' : 'pozostałych';
  return {
    text: `+ ${formatted} ${t(word, 'more')}`,
    label: t(
      `Jeszcze ${formatted} ${remaining === 1 ? 'wiadomość' : 'wiadomości'} w skrzynce`,
      `${formatted} more ${remaining === 1 ? 'message' : 'messages'} in your mailbox`,
    ),
  };
}

export function MailPopup() {
  useUiLanguage();
  const [record, setRecord] = useState<MailPopupRecord | null>(null);
  const [sent, setSent] = useState<number | null>(null);
  const shownGeneration = useRef<number | null>(null);
  // Read synchronously, so two clicks in one moment send one action.
  const sentFor = useRef<number | null>(null);

  useEffect(() => {
    let mounted = true;
    let unlisten: (() => void) | null = null;
    const offer = (value: unknown): void => {
      const next = readMailPopupRecord(value);
      if (!mounted || !next) return;
      if (shownGeneration.current !== null && next.generation <= shownGeneration.current) return;
      shownGeneration.current = next.generation;
      setRecord(next);
    };
    listen(MAIL_POPUP_EVENT, (event) => offer(event.payload))
      .then((stop) => {
        if (!mounted) {
          stop();
          return;
        }
        unlisten = stop;
        invoke('read_mail_popup').then(offer, () => undefined);
      })
      .catch(() => undefined);
    return () => {
      mounted = false;
      unlisten?.();
    };
  }, []);

  const generation = record?.generation;
  useEffect(() => {
    if (generation === undefined) return;
    sentFor.current = null;
    setSent(null);
    invoke('ready_mail_popup', { generation }).catch(() => undefined);
  }, [generation]);

  const act = (action: 'open' | 'dismiss'): void => {
    if (!record || sentFor.current === record.generation) return;
    const forGeneration = record.generation;
    sentFor.current = forGeneration;
    setSent(forGeneration);
    const args = { generation: forGeneration };
    const sentAction = action === 'open' ? invoke('open_mail_popup', args) : invoke('dismiss_mail_popup', args);
    sentAction.catch(() => {
      if (shownGeneration.current !== forGeneration) return;
      sentFor.current = null;
      setSent(null);
    });
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent): void => {
      if (event.key === 'Escape') act('dismiss');
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  });

  if (!record) return null;
  const locale = currentLocale();
  const n = record.count.toLocaleString(locale);
  const noun = countNoun(record.count);
  const list = shownEntries(record);
  const first = list[0];
  const batch = record.count > 1;
  const remaining = first ? Math.max(0, record.count - list.length) : 0;
  const disabled = sent === record.generation;
  const openLabel =
    first && !batch
      ? t(
          `Otwórz wiadomość od ${senderName(first)}: ${subjectOf(first)}. ${n} ${noun}`,
          `Open message from ${senderName(first)}: ${subjectOf(first)}. ${n} ${noun}`,
        )
      : t(`Otwórz nieprzeczytane: ${n} ${noun}`, `Open unread mail: ${n} ${noun}`);
  const more = remaining > 0 ? remainingLabel(remaining, remaining.toLocaleString(locale)) : null;

  return (
    <div
      key={record.generation}
      class={batch ? 'notification-panel popup-batch' : 'notification-panel'}
      role="status"
      aria-label={
        record.preview
          ? t('Podgląd powiadomienia Velmory', 'Velmora notification preview')
          : t('Nowa poczta w Velmorze', 'New mail in Velmora')
      }
      data-edge={record.edge}
    >
      <button type="button" class="popup-open" aria-label={openLabel} disabled={disabled} onClick={() => act('open')}>
        {list.length > 1 ? (
          <ul class="popup-senders" aria-label={t('Nadawcy nowej poczty', 'New mail senders')}>
            {list.map((entry) => (
              <li key={entry.id + entry.email} title={outsideTitle(subjectOf(entry))}>
                <Avatar entry={entry} small />
                <bdi class="popup-sender">{senderName(entry)}</bdi>
                {entry.contact ? <span class="popup-contact" aria-label={t('Z kontaktów', 'In contacts')} /> : null}
                <span class="popup-time">{entry.time}</span>
              </li>
            ))}
          </ul>
        ) : (
          <span class="popup-single">
            <Avatar entry={first} />
            <span class="popup-envelope" aria-hidden="true">
              <span class="popup-unread-dot" />
            </span>
            <span class="popup-lines">
              <span class="popup-line">
                {first ? (
                  <bdi class="popup-sender">{senderName(first)}</bdi>
                ) : (
                  <span class="popup-sender">{`${n} ${noun}`}</span>
                )}
                {first ? <span class="popup-time">{first.time}</span> : null}
              </span>
              <span class="popup-subject">
                {first ? (
                  <bdi>{subjectOf(first)}</bdi>
                ) : record.preview ? (
                  t('Tak wygląda nowa poczta', 'Your new mail appears here')
                ) : (
                  t('Właśnie odebrane', 'Just received')
                )}
              </span>
            </span>
          </span>
        )}
        <span class="popup-footer">
          <img src="/brand/app-icon.svg" width={16} height={14} alt="" class="popup-app-icon" />
          <span class="popup-brand">Velmora</span>
          <span class="popup-kind">{record.preview ? t('Podgląd', 'Preview') : t('Nowa poczta', 'New mail')}</span>
          {more ? (
            <span class="popup-more" aria-label={more.label}>
              {more.text}
            </span>
          ) : null}
          <span class="popup-count">
            {n} {noun} →
          </span>
        </span>
      </button>
      <button
        type="button"
        class="popup-close"
        aria-label={t('Zamknij powiadomienie', 'Close notification')}
        disabled={disabled}
        onClick={() => act('dismiss')}
      >
        <X size={14} aria-hidden="true" />
      </button>
      <span class="popup-progress" style={{ animationDuration: `${record.durationMs}ms` }} />
    </div>
  );
}
