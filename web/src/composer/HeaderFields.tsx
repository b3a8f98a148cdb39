import type { ComponentChildren } from 'preact';
import type { Recipient } from '../contacts/contactModel';
import { RecipientField } from '../contacts/RecipientField';
import type { EngineState } from '../engine/client';
import { t } from '../foundation/language';
import type { ComposeFields } from './composeRules';
import type { ComposerState } from './composerState';
import { UserPlus } from './icons';
import type { ComposerPatch } from './useComposerCore';

export interface SenderRowProps {
  titleId: string;
  accounts: EngineState['accounts'];
  accountId: string | null;
  isConnected: boolean;
  locked: boolean;
  onChange: (accountId: string) => void;
}

/** The sender account; a local draft names none until a connected account is chosen. */
export function SenderRow({ titleId, accounts, accountId, isConnected, locked, onChange }: SenderRowProps) {
  return (
    <div class="sp-compose-row">
      <label class="sp-compose-label" for={`${titleId}-from`}>
        {t('Od', 'From')}
      </label>
      <select
        id={`${titleId}-from`}
        aria-label={t('Konto nadawcy', 'Sender account')}
        value={isConnected ? (accountId ?? '') : ''}
        disabled={locked}
        onChange={(event) => onChange((event.currentTarget as HTMLSelectElement).value)}
      >
        {!isConnected ? (
          <option value="" disabled>
            {accounts.length > 0
              ? t('Wybierz połączone konto', 'Select a connected account')
              : t('Najpierw dodaj konto pocztowe', 'Add a mail account first')}
          </option>
        ) : null}
        {accounts.map((account) => (
          <option key={account.id} value={account.id}>
            {account.email}
          </option>
        ))}
      </select>
    </div>
  );
}

/** Offers to save the recipients that are not contacts yet: one directly, several through a choice. */
export function SaveContactButton({ unsaved, patch }: { unsaved: Recipient[]; patch: ComposerPatch }) {
  return (
    <button
      type="button"
      class="sp-button is-quiet sp-compose-save-contact"
      aria-label={
        unsaved.length === 1
          ? t('Nowy adres — zapisz w kontaktach', 'New address — save to contacts')
          : t(
              `Nowe adresy (${unsaved.length}) — wybierz kontakt do zapisania`,
              `New addresses (${unsaved.length}) — choose a contact to save`,
            )
      }
      onMouseDown={(event) => event.preventDefault()}
      onClick={() => {
        if (unsaved.length === 1) patch({ savingContact: unsaved[0] ?? null });
        else patch({ confirm: 'chooseContact' });
      }}
    >
      <UserPlus size={14} aria-hidden="true" />
      {unsaved.length === 1
        ? t('Zapisać kontakt?', 'Save contact?')
        : t(`Zapisać kontakty? (${unsaved.length})`, `Save contacts? (${unsaved.length})`)}
    </button>
  );
}

export interface RecipientRowsProps {
  fields: ComposeFields;
  state: ComposerState;
  locked: boolean;
  autoFocus: boolean;
  saveAction: ComponentChildren;
  patch: ComposerPatch;
  change: (update: Partial<ComposeFields>) => void;
}

/** To, with the save-contact offer and the Cc toggle, and Cc once it is shown. */
export function RecipientRows({ fields, state, locked, autoFocus, saveAction, patch, change }: RecipientRowsProps) {
  return (
    <>
      <RecipientField
        label={t('Do', 'To')}
        name="to"
        recipients={fields.to}
        query={fields.toQuery}
        disabled={locked}
        autoFocus={autoFocus}
        suspendCommit={state.picker !== null}
        onQuery={(toQuery) => change({ toQuery })}
        onChange={(to) => change({ to })}
        onOpenContacts={() => patch({ picker: 'to' })}
        saveAction={saveAction}
        trailing={
          !state.ccShown ? (
            <button
              type="button"
              class="sp-link-button sp-compose-cc-toggle"
              disabled={locked}
              onClick={() => patch({ ccShown: true })}
            >
              {t('Pokaż pole DW', 'Show Cc field')}
            </button>
          ) : null
        }
      />
      {state.ccShown ? (
        <RecipientField
          label={t('DW', 'Cc')}
          name="cc"
          recipients={fields.cc}
          query={fields.ccQuery}
          disabled={locked}
          suspendCommit={state.picker !== null}
          onQuery={(ccQuery) => change({ ccQuery })}
          onChange={(cc) => change({ cc })}
          onOpenContacts={() => patch({ picker: 'cc' })}
        />
      ) : null}
    </>
  );
}

export interface SubjectRowProps {
  titleId: string;
  subject: string;
  locked: boolean;
  onSubject: (subject: string) => void;
  /** Enter in the subject moves on to the text. */
  onEnter: () => void;
}

export function SubjectRow({ titleId, subject, locked, onSubject, onEnter }: SubjectRowProps) {
  return (
    <div class="sp-compose-row">
      <label class="sp-compose-label" for={`${titleId}-subject`}>
        {t('Temat', 'Subject')}
      </label>
      <input
        id={`${titleId}-subject`}
        type="text"
        class="sp-compose-subject"
        placeholder={t('Dodaj temat', 'Add a subject')}
        value={subject}
        disabled={locked}
        onInput={(event) => onSubject((event.currentTarget as HTMLInputElement).value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter' && !event.ctrlKey && !event.metaKey && !event.isComposing) {
            event.preventDefault();
            onEnter();
          }
        }}
      />
    </div>
  );
}
