import { useState } from 'preact/hooks';
import { t } from '../foundation/language';
import type { MailAccount } from '../models/types';
import {
  accountName,
  accountTone,
  connectedCountText,
  matchAccounts,
  orderAccounts,
  type AccountPreferences,
  type AccountSort,
} from '../components/accountScope';
import { Check, Mail, Plus, Search, X } from './icons';
import { formatCount } from '../components/listRules';
import { OrganizationDialog } from '../components/OrganizationDialog';

export function accountSortLabels(): Record<AccountSort, string> {
  return {
    'most-used': t('Najczęściej używane', 'Most used'),
    recent: t('Ostatnio używane', 'Recently used'),
    unread: t('Najwięcej nieprzeczytanych', 'Most unread'),
    'address-asc': t('Adres A–Z', 'Address A–Z'),
    'address-desc': t('Adres Z–A', 'Address Z–A'),
  };
}

export function AccountsPanel({
  accounts,
  scope,
  preferences,
  unread,
  disabled,
  onChoose,
  onSort,
  onAddAccount,
  onClose,
}: {
  accounts: MailAccount[];
  scope: string;
  preferences: AccountPreferences;
  unread: Map<string, number>;
  disabled: boolean;
  onChoose: (scope: string) => void;
  onSort: (sort: AccountSort) => void;
  onAddAccount: () => void;
  onClose: () => void;
}) {
  const [query, setQuery] = useState('');
  const ordered = orderAccounts(accounts, preferences, unread);
  const matching = matchAccounts(ordered, query);
  const labels = accountSortLabels();
  return (
    <OrganizationDialog title={t('Twoje konta', 'Your accounts')} kind="accounts" onClose={onClose}>
      <div class="sp-account-search">
        <Search size={15} aria-hidden="true" />
        <input
          type="search"
          value={query}
          disabled={disabled}
          placeholder={t('Szukaj konta…', 'Search accounts…')}
          aria-label={t('Szukaj konta', 'Search accounts')}
          onInput={(event) => setQuery((event.currentTarget as HTMLInputElement).value)}
        />
        {query !== '' ? (
          <button
            type="button"
            disabled={disabled}
            aria-label={t('Wyczyść wyszukiwanie konta', 'Clear account search')}
            title={t('Wyczyść wyszukiwanie konta', 'Clear account search')}
            onClick={() => setQuery('')}
          >
            <X size={14} aria-hidden="true" />
          </button>
        ) : null}
      </div>
      <label class="sp-account-order">
        <span>{t('Kolejność', 'Order')}</span>
        <select
          aria-label={t('Kolejność kont', 'Account order')}
          value={preferences.sort}
          disabled={disabled}
          onChange={(event) => onSort((event.currentTarget as HTMLSelectElement).value as AccountSort)}
        >
          {(Object.keys(labels) as AccountSort[]).map((sort) => (
            <option key={sort} value={sort}>
              {labels[sort]}
            </option>
          ))}
        </select>
      </label>
      <ul class="sp-account-list" aria-label={t('Dostępne konta', 'Available accounts')}>
        {query.trim() === '' ? (
          <li>
            <button
              type="button"
              class={`sp-account-item${scope === 'all' ? ' is-current' : ''}`}
              disabled={disabled}
              aria-pressed={scope === 'all'}
              onClick={() => onChoose('all')}
            >
              <span class="sp-account-avatar is-all" aria-hidden="true">
                <Mail size={16} />
              </span>
              <span class="sp-account-text">
                <span class="sp-account-name">{t('Wszystkie konta', 'All accounts')}</span>
                <span class="sp-account-address">{connectedCountText(accounts.length)}</span>
              </span>
              {scope === 'all' ? <Check size={16} aria-hidden="true" class="sp-account-check" /> : null}
            </button>
          </li>
        ) : null}
        {matching.map((account) => {
          const name = accountName(account);
          const count = unread.get(account.id) ?? 0;
          const current = scope === account.id;
          return (
            <li key={account.id}>
              <button
                type="button"
                class={`sp-account-item${current ? ' is-current' : ''}`}
                disabled={disabled}
                aria-pressed={current}
                onClick={() => onChoose(account.id)}
              >
                <span class={`sp-account-avatar tone-${accountTone(account)}`} aria-hidden="true">
                  {name.slice(0, 2).toLocaleUpperCase('pl-PL')}
                </span>
                <span class="sp-account-text">
                  <span class="sp-account-name">{name}</span>
                  <span class="sp-account-address">{account.email}</span>
                </span>
                {count > 0 ? (
                  <span class="sp-account-unread">
                    {t(`${formatCount(count)} nieprzeczytanych`, `${formatCount(count)} unread`)}
                  </span>
                ) : null}
                {current ? <Check size={16} aria-hidden="true" class="sp-account-check" /> : null}
              </button>
            </li>
          );
        })}
        {matching.length === 0 && query.trim() !== '' ? (
          <li class="sp-account-none">{t('Nie znaleziono konta', 'No accounts found')}</li>
        ) : null}
      </ul>
      <footer class="sp-organization-footer">
        <button type="button" class="sp-button" disabled={disabled} onClick={onAddAccount}>
          <Plus size={15} aria-hidden="true" />
          {t('Dodaj konto', 'Add account')}
        </button>
      </footer>
    </OrganizationDialog>
  );
}
