import type { ComponentChildren } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { t } from '../foundation/language';
import { X } from './icons';

export type FrameMode = 'modal' | 'inline' | 'window';

export interface DialogFrameProps {
  mode: FrameMode;
  title: ComponentChildren;
  className?: string;
  /** The heading's extra buttons. */
  actions?: ComponentChildren;
  children: ComponentChildren;
  /** Escape inside the frame, or a click on a modal's backdrop. */
  onEscape?: () => void;
  onClose?: () => void;
  closeLabel?: string;
  closeDisabled?: boolean;
  /** A confirmation ("alertdialog"). */
  alert?: boolean;
  /** The element an inline frame is rendered into. */
  host?: HTMLElement | null;
  hidden?: boolean;
  labelId?: string;
}

function focusAutofocus(root: HTMLElement | null): void {
  root?.querySelector<HTMLElement>('[data-autofocus]')?.focus({ preventScroll: true });
}

/**
 * The frame of the composer and its dialogs: a modal DIALOG element over the
 * page, a section inside a host element (inline), or the whole compose window.
 */
export function DialogFrame(props: DialogFrameProps) {
  const {
    mode,
    title,
    className,
    actions,
    children,
    onEscape,
    onClose,
    closeLabel,
    closeDisabled,
    alert,
    host,
    hidden,
    labelId,
  } = props;
  const element = useRef<HTMLElement | null>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;
  const previousFocus = useRef<HTMLElement | null>(null);

  // A modal opens once; the focus goes back where it was when it closes.
  useLayoutEffect(() => {
    // A hidden modal leaves the top layer, so the page behind it stays usable.
    if (mode !== 'modal' || hidden) return undefined;
    const dialog = element.current as HTMLDialogElement | null;
    if (!dialog) return undefined;
    previousFocus.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    try {
      if (typeof dialog.showModal === 'function' && !dialog.open) dialog.showModal();
      else dialog.setAttribute('open', '');
    } catch {
      dialog.setAttribute('open', '');
    }
    focusAutofocus(dialog);
    return () => {
      try {
        if (typeof dialog.close === 'function' && dialog.open) dialog.close();
      } catch {
        /* already closed */
      }
      const target = previousFocus.current;
      if (target?.isConnected) target.focus({ preventScroll: true });
    };
  }, [mode, hidden]);

  // The compose window's frame takes the focus as it first shows, at once: a
  // deferred focus (the autofocus attribute) can land after the user started
  // typing elsewhere in it and carry the rest of the keys away.
  useLayoutEffect(() => {
    if (mode !== 'window' || hidden) return;
    focusAutofocus(element.current);
  }, [mode, hidden]);

  useEffect(() => {
    if (mode !== 'inline' || hidden) return;
    const section = element.current;
    if (!section) return;
    focusAutofocus(section);
    if (typeof section.scrollIntoView === 'function') section.scrollIntoView({ block: 'nearest' });
  }, [mode, hidden, host]);

  const onKeyDown = (event: KeyboardEvent): void => {
    if (event.key !== 'Escape' || event.defaultPrevented) return;
    event.preventDefault();
    escape.current?.();
  };

  const heading = (
    <div class="sp-dialog-heading">
      <h2 id={labelId}>{title}</h2>
      <div class="sp-dialog-actions">
        {actions}
        {onClose ? (
          <button
            type="button"
            class="sp-icon-button sp-dialog-close"
            aria-label={closeLabel ?? t('Zamknij okno', 'Close window')}
            title={closeLabel ?? t('Zamknij okno', 'Close window')}
            disabled={closeDisabled}
            onClick={onClose}
          >
            <X size={16} aria-hidden="true" />
          </button>
        ) : null}
      </div>
    </div>
  );

  const hiddenProps = hidden ? { hidden: true, inert: true, style: { display: 'none' } } : {};

  if (mode === 'modal') {
    return (
      <dialog
        ref={(node) => {
          element.current = node;
        }}
        class={`sp-dialog${className ? ` ${className}` : ''}`}
        role={alert ? 'alertdialog' : undefined}
        aria-labelledby={labelId}
        onKeyDown={onKeyDown}
        onCancel={(event) => {
          // A file input fires a bubbling "cancel" of its own when its chooser is
          // dismissed; only the dialog's own cancel (Escape) is the escape action.
          if (event.target !== event.currentTarget) return;
          event.preventDefault();
          escape.current?.();
        }}
        onClick={(event) => {
          if (event.target === element.current) escape.current?.();
        }}
        {...hiddenProps}
      >
        {heading}
        {children}
      </dialog>
    );
  }

  const section = (
    <section
      ref={(node) => {
        element.current = node;
      }}
      class={`sp-dialog ${mode === 'inline' ? 'sp-e4-inline' : 'sp-e4-native-window'}${className ? ` ${className}` : ''}`}
      role={alert ? 'alertdialog' : undefined}
      aria-labelledby={labelId}
      onKeyDown={onKeyDown}
      {...hiddenProps}
    >
      {heading}
      {children}
    </section>
  );
  return mode === 'inline' && host ? createPortal(section, host) : section;
}
