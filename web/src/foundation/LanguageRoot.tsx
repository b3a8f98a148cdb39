import type { ComponentChildren } from 'preact';
import { useUiLanguage, type UiLanguage } from './language';

/** Root of every page: renders its child function again whenever the interface language changes. */
export function LanguageRoot({ children }: { children: (language: UiLanguage) => ComponentChildren }) {
  const language = useUiLanguage();
  return <>{children(language)}</>;
}
