import { useState } from 'preact/hooks';
import { t } from '../foundation/language';
import { folderLabels, type FolderKey, type MailboxFilters } from '../models/mailbox';
import { Check } from './icons';
import {
  formatCount,
  LABEL_VIEWS,
  ORGANISATION_VIEWS,
  type MailboxOrder,
  type SidebarCounts,
} from '../components/listRules';
import { OrganizationDialog } from '../components/OrganizationDialog';
import { ViewIcon } from './viewIcons';

export interface FilterChoice {
  filters: MailboxFilters;
  oldestFirst: boolean;
  order: MailboxOrder;
}

export function FiltersPanel({
  initial,
  disabled,
  onApply,
  onClose,
}: {
  initial: FilterChoice;
  disabled: boolean;
  onApply: (choice: FilterChoice) => void;
  onClose: () => void;
}) {
  const [choice, setChoice] = useState<FilterChoice>(initial);
  const setFilter = (key: keyof MailboxFilters, value: boolean): void =>
    setChoice((current) => ({ ...current, filters: { ...current.filters, [key]: value } }));
  const checks: Array<[keyof MailboxFilters, string]> = [
    ['unread', t('Nieprzeczytane', 'Unread')],
    ['attachments', t('Z załącznikami', 'With attachments')],
    ['starred', t('Oznaczone', 'Starred')],
    ['important', t('Ważne', 'Important')],
  ];
  return (
    <OrganizationDialog title={t('Filtry i sortowanie', 'Filters and sorting')} kind="filters" onClose={onClose}>
      <section class="sp-organization-section">
        <h3>{t('Skrzynki', 'Mailboxes')}</h3>
        <select
          aria-label={t('Sortuj wiadomości według skrzynki', 'Sort messages by mailbox')}
          value={choice.order}
          disabled={disabled}
          onChange={(event) => {
            const order = (event.currentTarget as HTMLSelectElement).value as MailboxOrder;
            setChoice((current) => ({ ...current, order }));
          }}
        >
          <option value="date">
            {t('Według daty — wszystkie skrzynki razem', 'By date — all mailboxes together')}
          </option>
          <option value="address-asc">{t('Adres skrzynki: A–Z', 'Mailbox address: A–Z')}</option>
          <option value="address-desc">{t('Adres skrzynki: Z–A', 'Mailbox address: Z–A')}</option>
        </select>
      </section>
      <section class="sp-organization-section">
        <h3>
          {choice.order === 'date'
            ? t('Kolejność wiadomości', 'Message order')
            : t('Kolejność w każdej skrzynce', 'Order within each mailbox')}
        </h3>
        <div class="sp-segmented" role="radiogroup">
          {[false, true].map((oldest) => (
            <button
              key={String(oldest)}
              type="button"
              role="radio"
              aria-checked={choice.oldestFirst === oldest}
              disabled={disabled}
              onClick={() => setChoice((current) => ({ ...current, oldestFirst: oldest }))}
            >
              {oldest ? t('Najstarsze najpierw', 'Oldest first') : t('Najnowsze najpierw', 'Newest first')}
            </button>
          ))}
        </div>
      </section>
      <section class="sp-organization-section">
        <h3>{t('Pokaż wiadomości', 'Show messages')}</h3>
        {checks.map(([key, label]) => (
          <label key={key} class="sp-check">
            <input
              type="checkbox"
              checked={choice.filters[key] === true}
              disabled={disabled}
              onChange={(event) => setFilter(key, (event.currentTarget as HTMLInputElement).checked)}
            />
            {label}
          </label>
        ))}
      </section>
      <footer class="sp-organization-footer">
        <button
          type="button"
          class="sp-button is-quiet"
          disabled={disabled}
          onClick={() => setChoice({ filters: {}, oldestFirst: false, order: 'date' })}
        >
          {t('Wyczyść', 'Clear')}
        </button>
        <button type="button" class="sp-button is-quiet" onClick={onClose}>
          {t('Anuluj', 'Cancel')}
        </button>
        <button type="button" class="sp-button is-primary" disabled={disabled} onClick={() => onApply(choice)}>
          {t('Zastosuj', 'Apply')}
        </button>
      </footer>
    </OrganizationDialog>
  );
}

export function ViewsPanel({
  current,
  counts,
  disabled,
  onChoose,
  onClose,
}: {
  current: string;
  counts: SidebarCounts;
  disabled: boolean;
  onChoose: (view: FolderKey) => void;
  onClose: () => void;
}) {
  const labels = folderLabels();
  const section = (title: string, views: readonly FolderKey[]) => (
    <section class="sp-organization-section">
      <h3>{title}</h3>
      <ul class="sp-views-list">
        {views.map((view) => (
          <li key={view}>
            <button
              type="button"
              class={`sp-views-item${current === view ? ' is-current' : ''}`}
              disabled={disabled}
              aria-pressed={current === view}
              onClick={() => onChoose(view)}
            >
              <ViewIcon view={view} />
              <span class="sp-views-label">{labels[view]}</span>
              <span class="sp-views-count">{formatCount(counts[view as keyof SidebarCounts] ?? 0)}</span>
              {current === view ? <Check size={15} aria-hidden="true" /> : null}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
  return (
    <OrganizationDialog title={t('Widoki i etykiety', 'Views and labels')} kind="views" onClose={onClose}>
      {section(t('Widoki', 'Views'), ORGANISATION_VIEWS)}
      {section(t('Etykiety', 'Labels'), LABEL_VIEWS)}
    </OrganizationDialog>
  );
}
