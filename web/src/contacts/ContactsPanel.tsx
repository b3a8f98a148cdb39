import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { currentLocale, t } from '../foundation/language';
import { registerFlushHook } from '../components/exitGuard';
import { Outside, outsideTitle, visibleOr, visibleText, withinLength } from '../foundation/outsideText';
import {
  addressKey,
  CONTACT_COMPANY_LIMIT,
  CONTACT_EMAIL_LIMIT,
  CONTACT_NAME_LIMIT,
  contactInitials,
  contactName,
  isValidEmail,
  NEW_CONTACT_COLOR,
  normaliseKeywords,
  recipientOf,
  searchContacts,
  searchForm,
  searchTerms,
  type Contact,
  type Recipient,
} from './contactModel';
import { useContactPins, useContactsState, useContactsStore, type ContactPins } from './ContactsProvider';
import { ArrowLeft, Check, CircleAlert, Pin, PinOff, Plus, Search, Star, UserPlus, X } from './icons';
import { KeywordEditor } from './KeywordEditor';
import { ContactAvatar } from './RecipientField';

export interface ContactsPanelProps {
  onClose: () => void;
  /** A recipient chosen: in picking mode it is added, otherwise a new message to it starts. */
  onChoose?: (recipient: Recipient) => void;
  picking?: boolean;
  selected?: readonly Recipient[];
  initialRecipient?: Recipient | null;
  /** Opened only to save one address. */
  saveOnly?: boolean;
  onBusy?: (busy: boolean) => void;
}

type Editor = null | 'new' | Contact;

interface EditorFields {
  name: string;
  email: string;
  company: string;
  keywords: string[];
  keywordText: string;
}

const EMPTY_FIELDS: EditorFields = { name: '', email: '', company: '', keywords: [], keywordText: '' };

function newContactId(): string {
  const crypto = globalThis.crypto;
  if (crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `contact-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

/** 2 pinned, 1 favourite, 0 the rest. */
export function contactGroup(contact: Contact, pins: ContactPins | null): number {
  if (pins?.isPinned(contact.id)) return 2;
  return contact.favorite ? 1 : 0;
}

/** The panel's list: the search's result grouped (pinned, favourites, the rest) and by name within a group. */
export function panelList(
  contacts: readonly Contact[],
  search: string,
  pins: ContactPins | null,
  locale: string,
): Contact[] {
  const found = searchContacts(contacts, search);
  const compare = new Intl.Collator(locale);
  return found
    .map((contact, index) => ({ contact, index, group: contactGroup(contact, pins) }))
    .sort((a, b) => b.group - a.group || compare.compare(a.contact.name, b.contact.name) || a.index - b.index)
    .map((entry) => entry.contact);
}

function groupHeading(group: number, first: boolean, searching: boolean): string {
  if (searching) return first ? t('WYNIKI WYSZUKIWANIA', 'SEARCH RESULTS') : t('POZOSTAŁE WYNIKI', 'OTHER RESULTS');
  if (group === 2) return t('PRZYPIĘTE', 'PINNED');
  if (group === 1) return t('ULUBIONE', 'FAVOURITES');
  return t('WSZYSTKIE KONTAKTY', 'ALL CONTACTS');
}

/** Up to two keywords (with a search, only those that contain a term) and the number of the others. */
export function rowKeywords(contact: Contact, search: string): { shown: string[]; more: number } {
  const all = contact.associations ?? [];
  const terms = searchTerms(search);
  const candidates =
    terms.length === 0 ? all : all.filter((keyword) => terms.some((term) => searchForm(keyword).includes(term)));
  const shown = candidates.slice(0, 2);
  return { shown, more: all.length - shown.length };
}

const contactSaving = (): string =>
  t('Trwa zapisywanie kontaktu. Poczekaj na zakończenie.', 'A contact is being saved. Please wait.');

/**
 * The address book drawer: the list with its search, a contact's detail and
 * the editor. In picking mode it adds recipients to the composer; in
 * save-only mode it only saves one address.
 */
export function ContactsPanel({
  onClose,
  onChoose,
  picking = false,
  selected = [],
  initialRecipient = null,
  saveOnly = false,
  onBusy,
}: ContactsPanelProps) {
  const store = useContactsStore();
  const { contacts, ready, error: storeError } = useContactsState();
  const pins = useContactPins();
  const [search, setSearch] = useState('');
  const [openId, setOpenId] = useState<string | null>(null);
  const [editor, setEditor] = useState<Editor>(null);
  const [fields, setFields] = useState<EditorFields>(EMPTY_FIELDS);
  const [formError, setFormError] = useState('');
  const [newId, setNewId] = useState('');
  const [forInitial, setForInitial] = useState(false);
  const [saving, setSaving] = useState(false);
  const lastInitial = useRef<string | null>(null);
  const panel = useRef<HTMLElement | null>(null);
  const searchField = useRef<HTMLInputElement>(null);
  const savingRef = useRef(false);
  savingRef.current = saving;

  const selectedKeys = useMemo(() => new Set(selected.map((recipient) => addressKey(recipient.email))), [selected]);
  const isSelected = (contact: Contact): boolean => selectedKeys.has(addressKey(contact.email));
  const openContact = openId ? (contacts.find((contact) => contact.id === openId) ?? null) : null;

  const setBusy = (busy: boolean): void => {
    setSaving(busy);
    savingRef.current = busy;
    onBusy?.(busy);
  };

  useEffect(
    () =>
      registerFlushHook(() => {
        if (savingRef.current) throw new Error(contactSaving());
      }, 0),
    [],
  );

  const startEditor = (target: Editor, initial: EditorFields, opensForInitial = false): void => {
    setEditor(target);
    setFields(initial);
    setFormError('');
    setNewId(newContactId());
    setForInitial(opensForInitial);
  };

  // A new initial recipient opens its contact, or the editor for a new one.
  useEffect(() => {
    if (!ready || !initialRecipient || !isValidEmail(initialRecipient.email.trim())) return;
    const key = addressKey(initialRecipient.email);
    if (lastInitial.current === key) return;
    lastInitial.current = key;
    const existing = contacts.find((contact) => addressKey(contact.email) === key);
    if (existing) {
      setEditor(null);
      setOpenId(existing.id);
      return;
    }
    // A name from a message header is outside text of any length: it gets the limit a typed name has.
    const email = initialRecipient.email.trim();
    const name = withinLength(visibleOr(initialRecipient.name, email), CONTACT_NAME_LIMIT);
    startEditor('new', { ...EMPTY_FIELDS, name, email }, true);
  }, [ready, initialRecipient, contacts]);

  // Closing gives the focus back to what had it when the panel opened (a composer's button, the header's
  // toggle), unless something else has taken it meanwhile; keys such as Escape then reach their owner again.
  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const root = panel.current;
    return () => {
      const now = document.activeElement;
      const lost = !now || now === document.body || (root !== null && root.contains(now));
      if (lost && opener?.isConnected) opener.focus({ preventScroll: true });
    };
  }, []);

  // Focus follows the view: the editor's first field, the detail's first button, or the search field.
  const viewKey = editor ? 'editor' : openContact ? `detail:${openContact.id}` : 'list';
  useEffect(() => {
    const root = panel.current;
    if (!root) return;
    const target =
      viewKey === 'editor'
        ? root.querySelector<HTMLElement>('.sp-contact-editor input')
        : viewKey === 'list'
          ? searchField.current
          : root.querySelector<HTMLElement>('.sp-contact-detail button');
    target?.focus({ preventScroll: true });
  }, [viewKey]);

  const close = (): void => {
    if (!savingRef.current) onClose();
  };

  const cancelEditor = (): void => {
    if (savingRef.current) return;
    const closesPanel = saveOnly || (editor === 'new' && forInitial);
    setEditor(null);
    setFormError('');
    if (closesPanel) onClose();
  };

  const back = (): void => {
    if (savingRef.current) return;
    setOpenId(null);
  };

  const onKeyDown = (event: KeyboardEvent): void => {
    if (event.key !== 'Escape' || event.defaultPrevented) return;
    event.preventDefault();
    event.stopPropagation();
    if (savingRef.current) return;
    if (editor) cancelEditor();
    else if (saveOnly) onClose();
    else if (openContact) back();
    else onClose();
  };

  const save = async (): Promise<void> => {
    if (savingRef.current) return;
    const name = withinLength(fields.name.trim(), CONTACT_NAME_LIMIT);
    const email = fields.email.trim();
    const company = withinLength(fields.company.trim(), CONTACT_COMPANY_LIMIT);
    if (visibleText(name) === '') {
      setFormError(t('Wpisz imię lub nazwę kontaktu.', 'Enter the contact’s name.'));
      return;
    }
    if (!isValidEmail(email)) {
      setFormError(t('Wpisz poprawny adres e-mail.', 'Enter a valid email address.'));
      return;
    }
    const id = editor && editor !== 'new' ? editor.id : newId;
    if (contacts.some((contact) => contact.id !== id && addressKey(contact.email) === addressKey(email))) {
      setFormError(
        t('Ten adres jest już w Twojej książce kontaktów.', 'This address is already in your address book.'),
      );
      return;
    }
    const associations = normaliseKeywords([...fields.keywords, fields.keywordText]);
    const base: Contact =
      editor && editor !== 'new'
        ? editor
        : { id, name, email, company, color: NEW_CONTACT_COLOR, favorite: false, uses: 0, lastUsed: 0 };
    const contact: Contact = { ...base, name, email, company, initials: contactInitials(name), associations };
    setFormError('');
    setBusy(true);
    try {
      await store.saveContact(contact);
      setEditor(null);
      setOpenId(contact.id);
    } catch {
      // The store shows its own text; the editor stays open.
    } finally {
      setBusy(false);
    }
  };

  const searching = search.trim() !== '';
  // The order follows the language's collation, so a language switch orders the list anew.
  const locale = currentLocale();
  const list = useMemo(() => panelList(contacts, search, pins, locale), [contacts, search, pins, locale]);

  const chooseRow = (contact: Contact): void => {
    if (picking) {
      if (!isSelected(contact)) onChoose?.(recipientOf(contact));
      return;
    }
    setOpenId(contact.id);
  };

  const writeButton = (contact: Contact) => {
    const name = contactName(contact);
    if (picking) {
      const added = isSelected(contact);
      return (
        <button
          type="button"
          class="sp-icon-button sp-contact-write"
          disabled={added}
          aria-label={
            added ? t(`Dodano: ${name}`, `Added: ${name}`) : t(`Dodaj odbiorcę: ${name}`, `Add recipient: ${name}`)
          }
          onClick={(event) => {
            event.stopPropagation();
            if (!added) onChoose?.(recipientOf(contact));
          }}
        >
          {added ? <Check size={14} aria-hidden="true" /> : <Plus size={14} aria-hidden="true" />}
        </button>
      );
    }
    if (saveOnly) return null;
    return (
      <button
        type="button"
        class="sp-icon-button sp-contact-write"
        aria-label={t(`Napisz do: ${name}`, `Write to: ${name}`)}
        onClick={(event) => {
          event.stopPropagation();
          onChoose?.(recipientOf(contact));
        }}
      >
        <UserPlus size={14} aria-hidden="true" />
      </button>
    );
  };

  const listView = () => {
    let previousGroup = -1;
    let groupsSeen = 0;
    return (
      <div class="sp-contacts-list-view">
        <div class="sp-contacts-search">
          <Search size={14} aria-hidden="true" />
          <input
            ref={searchField}
            type="search"
            value={search}
            placeholder={t('Imię, e-mail lub słowo kluczowe…', 'Name, email or keyword…')}
            aria-label={t('Szukaj kontaktów', 'Search contacts')}
            onInput={(event) => setSearch((event.currentTarget as HTMLInputElement).value)}
          />
          {search !== '' ? (
            <button
              type="button"
              class="sp-icon-button"
              aria-label={t('Wyczyść wyszukiwanie kontaktów', 'Clear contact search')}
              onClick={() => setSearch('')}
            >
              <X size={13} aria-hidden="true" />
            </button>
          ) : null}
        </div>
        {list.length === 0 ? (
          <div class="sp-contacts-empty">
            {contacts.length === 0 ? <h3>{t('Nie masz jeszcze kontaktów.', 'No contacts yet.')}</h3> : null}
            {searching ? (
              <p>{t('Żaden kontakt nie pasuje do wyszukiwania.', 'No contacts match your search.')}</p>
            ) : null}
            <button type="button" class="sp-link-button" onClick={() => startEditor('new', EMPTY_FIELDS)}>
              {t('Dodaj nowy kontakt', 'Add a new contact')}
            </button>
          </div>
        ) : (
          <ul class="sp-contacts-list">
            {list.map((contact) => {
              const group = contactGroup(contact, pins);
              const heading = group !== previousGroup ? groupHeading(group, groupsSeen === 0, searching) : null;
              if (group !== previousGroup) groupsSeen += 1;
              previousGroup = group;
              const keywords = rowKeywords(contact, search);
              const pinned = pins?.isPinned(contact.id) ?? false;
              const name = contactName(contact);
              return (
                <li key={contact.id} class="sp-contacts-entry">
                  {heading ? <p class="sp-contacts-group">{heading}</p> : null}
                  <div
                    class={`sp-contact-row${picking && isSelected(contact) ? ' is-added' : ''}`}
                    data-id={contact.id}
                  >
                    <button type="button" class="sp-contact-row-main" onClick={() => chooseRow(contact)}>
                      <ContactAvatar contact={contact} />
                      <span class="sp-contact-row-text">
                        <Outside text={name} class="sp-contact-row-name" clamped />
                        <Outside text={contact.email} class="sp-contact-row-email" clamped />
                        {keywords.shown.length > 0 || keywords.more > 0 ? (
                          <span class="sp-contact-row-keywords">
                            {keywords.shown.map((keyword) => (
                              <Outside key={keyword} text={keyword} class="sp-keyword-tag" clamped />
                            ))}
                            {keywords.more > 0 ? <span class="sp-keyword-more">+{keywords.more}</span> : null}
                          </span>
                        ) : null}
                      </span>
                    </button>
                    {pins ? (
                      <button
                        type="button"
                        class={`sp-icon-button sp-contact-pin${pinned ? ' is-active' : ''}`}
                        aria-pressed={pinned}
                        aria-label={
                          pinned
                            ? t(`Odepnij kontakt: ${name}`, `Unpin contact: ${name}`)
                            : t(`Przypnij kontakt: ${name}`, `Pin contact: ${name}`)
                        }
                        onClick={() => pins.toggle(contact.id)}
                      >
                        {pinned ? <PinOff size={14} aria-hidden="true" /> : <Pin size={14} aria-hidden="true" />}
                      </button>
                    ) : null}
                    {writeButton(contact)}
                  </div>
                </li>
              );
            })}
          </ul>
        )}
        <footer class="sp-contacts-footer">
          <button type="button" class="sp-button" onClick={() => startEditor('new', EMPTY_FIELDS)}>
            <Plus size={14} aria-hidden="true" />
            {t('Dodaj kontakt', 'Add contact')}
          </button>
          <span class="sp-contacts-note">{t('Twoja lokalna książka adresowa', 'Your local address book')}</span>
        </footer>
      </div>
    );
  };

  const detailView = (contact: Contact) => {
    const pinned = pins?.isPinned(contact.id) ?? false;
    const added = isSelected(contact);
    const name = contactName(contact);
    return (
      <div class="sp-contact-detail">
        <button type="button" class="sp-link-button sp-contact-back" onClick={back}>
          <ArrowLeft size={14} aria-hidden="true" />
          {t('Wszystkie kontakty', 'All contacts')}
        </button>
        <div class="sp-contact-card">
          <ContactAvatar contact={contact} />
          <h3 title={outsideTitle(name)}>
            <bdi>{name}</bdi>
          </h3>
          {contact.company !== '' ? (
            <p title={outsideTitle(contact.company)}>
              <bdi>{contact.company}</bdi>
            </p>
          ) : (
            <p>{t('Kontakt prywatny', 'Personal contact')}</p>
          )}
        </div>
        <div class="sp-contact-toggles">
          <button
            type="button"
            class={`sp-button is-quiet${contact.favorite ? ' is-active' : ''}`}
            aria-pressed={contact.favorite}
            onClick={() => store.toggleFavorite(contact.id).catch(() => undefined)}
          >
            <Star size={14} aria-hidden="true" />
            {contact.favorite ? t('W ulubionych', 'In favourites') : t('Dodaj do ulubionych', 'Add to favourites')}
          </button>
          {pins ? (
            <button
              type="button"
              class={`sp-button is-quiet${pinned ? ' is-active' : ''}`}
              aria-pressed={pinned}
              onClick={() => pins.toggle(contact.id)}
            >
              {pinned ? <PinOff size={14} aria-hidden="true" /> : <Pin size={14} aria-hidden="true" />}
              {pinned
                ? t('Odepnij od panelu bocznego', 'Unpin from sidebar')
                : t('Przypnij do panelu bocznego', 'Pin to sidebar')}
            </button>
          ) : null}
        </div>
        <dl class="sp-contact-facts">
          <dt>EMAIL</dt>
          <dd title={outsideTitle(contact.email)}>
            <bdi>{contact.email}</bdi>
          </dd>
          <dt>{t('SŁOWA KLUCZOWE', 'KEYWORDS')}</dt>
          <dd>
            {contact.associations && contact.associations.length > 0 ? (
              <span class="sp-contact-row-keywords">
                {contact.associations.map((keyword) => (
                  <Outside key={keyword} text={keyword} class="sp-keyword-tag" clamped />
                ))}
              </span>
            ) : (
              <button type="button" class="sp-link-button" onClick={() => startEditor(contact, fieldsOf(contact))}>
                {t('Dodaj słowa kluczowe', 'Add keywords')}
              </button>
            )}
          </dd>
        </dl>
        <div class="sp-contact-actions">
          {saveOnly ? null : picking ? (
            <button type="button" class="sp-button" disabled={added} onClick={() => onChoose?.(recipientOf(contact))}>
              {added ? t('Już dodano', 'Already added') : t('Dodaj odbiorcę', 'Add recipient')}
            </button>
          ) : (
            <button type="button" class="sp-button" onClick={() => onChoose?.(recipientOf(contact))}>
              {t('Napisz wiadomość', 'Write a message')}
            </button>
          )}
          <button type="button" class="sp-button is-quiet" onClick={() => startEditor(contact, fieldsOf(contact))}>
            {t('Edytuj kontakt', 'Edit contact')}
          </button>
        </div>
      </div>
    );
  };

  const editorView = () => {
    const isNew = editor === 'new';
    return (
      <form
        class="sp-contact-editor"
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <div class="sp-contact-editor-fields">
          <h3>
            {isNew
              ? t('Ktoś nowy w Twojej przestrzeni.', 'Someone new in your space.')
              : t('Mała aktualizacja.', 'A small update.')}
          </h3>
          <p>
            {isNew
              ? t('Zapisz kontakt i miej go zawsze pod ręką.', 'Save a contact and keep them close at hand.')
              : t('Aktualizuj dane tego kontaktu.', 'Keep this contact’s details up to date.')}
          </p>
          <label>
            <span>{t('Imię i nazwisko', 'Full name')}</span>
            <input
              type="text"
              required
              maxLength={CONTACT_NAME_LIMIT}
              value={fields.name}
              disabled={saving}
              onInput={(event) => setFields({ ...fields, name: (event.currentTarget as HTMLInputElement).value })}
            />
          </label>
          <label>
            <span>{t('Adres e-mail', 'Email address')}</span>
            <input
              type="email"
              required
              maxLength={CONTACT_EMAIL_LIMIT}
              value={fields.email}
              disabled={saving}
              onInput={(event) => setFields({ ...fields, email: (event.currentTarget as HTMLInputElement).value })}
            />
          </label>
          <label>
            <span>{t('Firma', 'Company')}</span>
            <input
              type="text"
              maxLength={CONTACT_COMPANY_LIMIT}
              value={fields.company}
              disabled={saving}
              onInput={(event) => setFields({ ...fields, company: (event.currentTarget as HTMLInputElement).value })}
            />
          </label>
          <KeywordEditor
            keywords={fields.keywords}
            text={fields.keywordText}
            disabled={saving}
            onChange={(keywords) => setFields((current) => ({ ...current, keywords }))}
            onText={(keywordText) => setFields((current) => ({ ...current, keywordText }))}
          />
        </div>
        {formError ? (
          <p class="sp-field-error" role="alert">
            {formError}
          </p>
        ) : null}
        <div class="sp-contact-actions">
          <button type="button" class="sp-button is-quiet" disabled={saving} onClick={cancelEditor}>
            {t('Anuluj', 'Cancel')}
          </button>
          <button type="submit" class="sp-button is-primary" disabled={saving}>
            {saving ? t('Zapisywanie…', 'Saving…') : t('Zapisz kontakt', 'Save contact')}
          </button>
        </div>
      </form>
    );
  };

  return (
    <div
      ref={panel as { current: HTMLDivElement | null }}
      class={`sp-contacts-panel${picking ? ' is-picking' : ''}`}
      role="dialog"
      aria-label={
        picking ? t('Wybierz odbiorców z kontaktów', 'Choose recipients from contacts') : t('Kontakty', 'Contacts')
      }
      onKeyDown={onKeyDown}
    >
      <header class="sp-contacts-heading">
        <h2>
          {picking ? (
            t('Wybierz odbiorców', 'Choose recipients')
          ) : (
            <>
              {t('Kontakty', 'Contacts')} <span class="sp-contacts-count">{contacts.length}</span>
            </>
          )}
        </h2>
        <button
          type="button"
          class="sp-icon-button"
          aria-label={t('Zamknij kontakty', 'Close contacts')}
          title={t('Zamknij kontakty', 'Close contacts')}
          disabled={saving}
          onClick={close}
        >
          <X size={15} aria-hidden="true" />
        </button>
      </header>
      {storeError ? (
        <p class="sp-contacts-error" role="alert">
          <CircleAlert size={14} aria-hidden="true" />
          {storeError}
        </p>
      ) : null}
      {editor ? editorView() : openContact ? detailView(openContact) : listView()}
    </div>
  );
}

function fieldsOf(contact: Contact): EditorFields {
  return {
    name: contact.name,
    email: contact.email,
    company: contact.company,
    keywords: [...(contact.associations ?? [])],
    keywordText: '',
  };
}
