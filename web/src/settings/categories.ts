import type { ComponentType } from 'preact';
import { t } from '../foundation/language';
import { Bell, LayoutPanelLeft, Palette, Plug, Settings, ShieldCheck } from './icons';

export type SettingsCategory = 'general' | 'appearance' | 'security' | 'delivery' | 'layout' | 'integrations';

interface CategoryRow {
  id: SettingsCategory;
  names: [string, string];
  icon: ComponentType<{ size?: number; 'aria-hidden'?: 'true' }>;
}

const CATEGORIES: readonly CategoryRow[] = [
  { id: 'general', names: ['Ogólne', 'General'], icon: Settings },
  { id: 'appearance', names: ['Wygląd', 'Appearance'], icon: Palette },
  { id: 'security', names: ['Prywatność i bezpieczeństwo', 'Privacy and security'], icon: ShieldCheck },
  { id: 'delivery', names: ['Poczta i powiadomienia', 'Mail and notifications'], icon: Bell },
  { id: 'layout', names: ['Układ i etykiety', 'Layout and labels'], icon: LayoutPanelLeft },
  { id: 'integrations', names: ['Integracje', 'Integrations'], icon: Plug },
];

/** The settings categories in their order, named in the interface language. */
export function settingsCategories(): Array<{ id: SettingsCategory; name: string; icon: CategoryRow['icon'] }> {
  return CATEGORIES.map(({ id, names, icon }) => ({ id, name: t(names[0], names[1]), icon }));
}

export function isSettingsCategory(value: unknown): value is SettingsCategory {
  return CATEGORIES.some((row) => row.id === value);
}

/** The name of the system the program runs on, as the settings show it. */
export const SYSTEM_NAME = 'Linux';
