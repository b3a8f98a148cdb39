import { t } from '../foundation/language';

/** A group whose feature is still to come: a visible note in its place, never an empty spot. */
function PendingGroup({ title, text }: { title: string; text: string }) {
  return (
    <section class="sp-settings-group is-pending" aria-label={title}>
      <h3 class="sp-settings-group-title">{title}</h3>
      <p class="sp-settings-note" role="note">
        {text}
      </p>
    </section>
  );
}

/** Stands in for the updates group of General. */
export function UpdatesGroupPending() {
  return (
    <PendingGroup
      title={t('Aktualizacje', 'Updates')}
      text={t('Aktualizacje nie są jeszcze dostępne w tej wersji.', 'Updates are not available yet in this version.')}
    />
  );
}
