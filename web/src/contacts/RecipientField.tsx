import { Fragment, type ComponentChildren } from 'preact';
import { useId, useMemo, useRef, useState } from 'preact/hooks';
import { t } from '../foundation/language';
import { Outside, visibleText } from '../foundation/outsideText';
import { contactInitials, contactName, type Contact, type Recipient } from './contactModel';
import { useContactPins, useOptionalContactsStore } from './ContactsProvider';
import { BookUser, Pin, Star } from './icons';
import {
  commitField,
  fieldText,
  searchTextOf,
  suggestionsFor,
  tabTakesSuggestion,
  takeSuggestion,
} from './recipientRules';
import { useStoreContacts } from './useStoreContacts';

/** A contact's initials on its colour; a name that shows nothing takes them from the address. */
export function ContactAvatar({ contact }: { contact: Pick<Contact, 'name' | 'email' | 'color' | 'initials'> }) {
  const initials =
    typeof contact.initials === 'string' && visibleText(contact.initials) !== ''
      ? contact.initials
      : contactInitials(contactName(contact));
  const color = typeof contact.color === 'string' && /^[a-z]+$/.test(contact.color) ? contact.color : 'purple';
  return (
    <span class={`sp-contact-avatar tone-${color}`} aria-hidden="true">
      {initials}
    </span>
  );
}

export interface RecipientFieldProps {
  label: string;
  name: string;
  recipients: Recipient[];
  query: string;
  onQuery: (query: string) => void;
  onChange: (recipients: Recipient[]) => void;
  /** Opens the address book in picking mode, anchored to the button. */
  onOpenContacts?: (anchor: HTMLElement) => void;
  autoFocus?: boolean;
  trailing?: ComponentChildren;
  saveAction?: ComponentChildren;
  /** While set, leaving the field keeps the typed text as it is. */
  suspendCommit?: boolean;
  disabled?: boolean;
  inputRef?: { current: HTMLInputElement | null };
}

/**
 * One text input for a list of addresses with suggestions from the address
 * book: typing searches the text after the last separator, Enter or Tab take
 * a suggestion, and leaving the field turns the text into recipients.
 */
export function RecipientField(props: RecipientFieldProps) {
  const {
    label,
    name,
    recipients,
    query,
    onQuery,
    onChange,
    onOpenContacts,
    autoFocus,
    trailing,
    saveAction,
    suspendCommit,
    disabled,
  } = props;
  const contacts = useStoreContacts();
  const pins = useContactPins();
  const hasStore = useOptionalContactsStore() !== null;
  const [open, setOpen] = useState(false);
  const [chosen, setChosen] = useState(0);
  const [error, setError] = useState(false);
  const ownInput = useRef<HTMLInputElement | null>(null);
  const input = props.inputRef ?? ownInput;
  const id = useId();
  const listId = `${id}-suggestions`;

  const text = fieldText(recipients, query);
  const searching = searchTextOf(text) !== '';
  const suggestions = useMemo(
    () => (open ? suggestionsFor(contacts, text, (contactId) => pins?.isPinned(contactId) ?? false) : []),
    [open, contacts, text, pins],
  );
  const showing = open && suggestions.length > 0;
  const index = suggestions.length === 0 ? 0 : Math.min(chosen, suggestions.length - 1);

  const take = (contact: Contact): void => {
    const next = takeSuggestion(text, contact);
    onChange(next.recipients);
    onQuery(next.query);
    setOpen(false);
    setChosen(0);
    setError(false);
    input.current?.focus();
  };

  const commit = (): void => {
    const next = commitField(recipients, query);
    onChange(next.recipients);
    onQuery(next.query);
    setError(next.invalid);
  };

  const onKeyDown = (event: KeyboardEvent): void => {
    if (event.isComposing) return;
    const key = event.key;
    if (key === 'ArrowDown' || key === 'ArrowUp') {
      event.preventDefault();
      if (!open) {
        setOpen(true);
        setChosen(0);
        return;
      }
      const count = suggestions.length;
      if (count > 0) setChosen((index + (key === 'ArrowDown' ? 1 : count - 1)) % count);
      return;
    }
    if (key === 'Enter') {
      if (event.ctrlKey || event.metaKey) return;
      event.preventDefault();
      const contact = showing ? suggestions[index] : undefined;
      if (contact) take(contact);
      else commit();
      return;
    }
    if (key === 'Escape') {
      // Only a visible list takes the key; otherwise it belongs to the dialog around the field.
      if (showing) {
        event.preventDefault();
        event.stopPropagation();
      }
      setOpen(false);
      return;
    }
    if (key === 'Tab' && searchTextOf(text) !== '') {
      const contact = showing && tabTakesSuggestion(text) ? suggestions[index] : undefined;
      if (contact) {
        event.preventDefault();
        take(contact);
      } else {
        commit();
      }
    }
  };

  return (
    <div class={`sp-recipient-field${error ? ' has-error' : ''}`}>
      <label class="sp-compose-label" for={id}>
        {label}
      </label>
      <div class="sp-recipient-row">
        <input
          ref={input}
          id={id}
          name={name}
          type="text"
          class="sp-recipient-input"
          autoComplete="off"
          spellcheck={false}
          role="combobox"
          aria-autocomplete="list"
          aria-expanded={showing}
          aria-controls={showing ? listId : undefined}
          aria-activedescendant={showing ? `${listId}-${index}` : undefined}
          aria-invalid={error}
          disabled={disabled}
          data-autofocus={autoFocus ? true : undefined}
          value={text}
          onInput={(event) => {
            onChange([]);
            onQuery((event.currentTarget as HTMLInputElement).value);
            setOpen(true);
            setChosen(0);
            setError(false);
          }}
          onKeyDown={onKeyDown}
          onBlur={() => {
            setOpen(false);
            if (!suspendCommit) commit();
          }}
        />
        {saveAction}
        {hasStore && onOpenContacts ? (
          <button
            type="button"
            class="sp-icon-button sp-recipient-book"
            aria-label={t(`Wybierz kontakty dla pola ${label}`, `Choose contacts for ${label}`)}
            title={t('Książka adresowa', 'Address book')}
            disabled={disabled}
            onMouseDown={(event) => event.preventDefault()}
            onClick={(event) => {
              setOpen(false);
              onOpenContacts(event.currentTarget);
            }}
          >
            <BookUser size={15} aria-hidden="true" />
          </button>
        ) : null}
        {trailing}
      </div>
      {showing ? (
        <div class="sp-recipient-suggestions">
          <p class="sp-recipient-suggestions-heading">
            {searching ? t('Pasujące kontakty', 'Matching contacts') : t('Pod ręką', 'At hand')}
          </p>
          <ul
            id={listId}
            role="listbox"
            aria-label={t(`${label} – podpowiedzi kontaktów`, `${label} contact suggestions`)}
          >
            {suggestions.map((contact, position) => (
              <li
                key={contact.id}
                id={`${listId}-${position}`}
                role="option"
                aria-selected={position === index}
                class={position === index ? 'is-chosen' : undefined}
                onMouseDown={(event) => event.preventDefault()}
                onClick={() => take(contact)}
              >
                <ContactAvatar contact={contact} />
                <span class="sp-recipient-suggestion-text">
                  <Outside text={contactName(contact)} class="sp-recipient-suggestion-name" clamped />
                  <Outside text={contact.email} class="sp-recipient-suggestion-email" clamped />
                  {searching && contact.associations && contact.associations.length > 0 ? (
                    <span class="sp-recipient-suggestion-keywords">
                      {contact.associations.map((keyword, position) => (
                        <Fragment key={keyword}>
                          {position > 0 ? ' · ' : ''}
                          <bdi>{keyword}</bdi>
                        </Fragment>
                      ))}
                    </span>
                  ) : null}
                </span>
                {pins?.isPinned(contact.id) ? (
                  <Pin size={13} aria-hidden="true" />
                ) : contact.favorite ? (
                  <Star size={13} aria-hidden="true" />
                ) : null}
              </li>
            ))}
          </ul>
          <p class="sp-recipient-suggestions-hints">
            <span>
              <kbd>↑</kbd>
              <kbd>↓</kbd> {t('wybierz', 'select')}
            </span>
            <span>
              <kbd>Enter</kbd> {t('dodaj', 'add')}
            </span>
            <span>
              <kbd>Esc</kbd> {t('zamknij', 'close')}
            </span>
          </p>
        </div>
      ) : null}
      {error ? (
        <p class="sp-field-error" role="alert">
          {t('Sprawdź adres e-mail.', 'Check the email address.')}
        </p>
      ) : null}
    </div>
  );
}
