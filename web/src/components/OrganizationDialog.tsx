import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { t } from '../foundation/language';
import { CloseButton } from './CloseButton';

let nextTitleId = 1;

/**
 * The small dialogs of the mailbox (accounts, filters, views). Escape or a
 * press on the backdrop closes them; the caller returns the focus.
 */
export function OrganizationDialog({
  title,
  kind,
  onClose,
  children,
}: {
  title: string;
  kind: string;
  onClose: () => void;
  children: ComponentChildren;
}) {
  const titleId = useRef(`sp-organization-title-${nextTitleId++}`);
  const panel = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const onKey = (event: KeyboardEvent): void => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      onClose();
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, [onClose]);

  useEffect(() => {
    const first = panel.current?.querySelector<HTMLElement>('input, select, button:not(.sp-organization-close)');
    first?.focus();
  }, []);

  return (
    <div
      class="sp-organization-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={panel}
        class={`sp-organization-dialog sp-organization-${kind}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId.current}
      >
        <header class="sp-organization-heading">
          <h2 id={titleId.current}>{title}</h2>
          <CloseButton class="sp-organization-close" label={t('Zamknij', 'Close')} onClick={onClose} />
        </header>
        {children}
      </div>
    </div>
  );
}
