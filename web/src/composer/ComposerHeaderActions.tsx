import { t } from '../foundation/language';
import { isApp } from '../foundation/runMode';
import type { ComposerProps, ComposerState } from './composerState';
import { ExternalLink, History, Maximize2, Minimize2, PenLine } from './icons';

export interface ComposerHeaderActionsProps {
  props: ComposerProps;
  state: ComposerState;
  isProtected: boolean;
  isConnected: boolean;
  onStartFresh: () => void;
  onOpenRecoveries: () => void;
  onOpenSeparateWindow: () => void;
}

/** The composer heading's buttons: a fresh message, the saved messages, expand, a separate window. */
export function ComposerHeaderActions({
  props,
  state,
  isProtected,
  isConnected,
  onStartFresh,
  onOpenRecoveries,
  onOpenSeparateWindow,
}: ComposerHeaderActionsProps) {
  return (
    <>
      {isProtected && props.onStartFresh ? (
        <button type="button" class="sp-button is-quiet" disabled={state.persisting} onClick={onStartFresh}>
          <PenLine size={14} aria-hidden="true" />
          {t('Nowa wiadomość', 'New message')}
        </button>
      ) : null}
      {(props.recoveryCount ?? 0) > 0 && props.onOpenRecoveries ? (
        <button
          type="button"
          class="sp-button is-quiet"
          disabled={state.persisting || state.sending}
          onClick={onOpenRecoveries}
        >
          <History size={14} aria-hidden="true" />
          {t('Zachowane wiadomości', 'Saved messages')}
        </button>
      ) : null}
      {props.inlineHost && props.onToggleExpanded ? (
        <button
          type="button"
          class="sp-icon-button"
          aria-label={
            props.expanded ? t('Edytuj obok wiadomości', 'Edit beside message') : t('Rozwiń edytor', 'Expand composer')
          }
          title={
            props.expanded ? t('Edytuj obok wiadomości', 'Edit beside message') : t('Rozwiń edytor', 'Expand composer')
          }
          onClick={props.onToggleExpanded}
        >
          {props.expanded ? <Minimize2 size={15} aria-hidden="true" /> : <Maximize2 size={15} aria-hidden="true" />}
        </button>
      ) : null}
      {!props.standalone && isApp && isConnected ? (
        <button
          type="button"
          class="sp-icon-button"
          aria-label={t('Otwórz w osobnym oknie', 'Open in a separate window')}
          title={t('Otwórz w osobnym oknie', 'Open in a separate window')}
          disabled={state.sending || state.persisting || state.adding}
          onClick={onOpenSeparateWindow}
        >
          <ExternalLink size={15} aria-hidden="true" />
        </button>
      ) : null}
    </>
  );
}
