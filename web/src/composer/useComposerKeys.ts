import { useEffect, useState } from 'preact/hooks';
import { errorUiText, WordedError } from '../foundation/errors';
import { registerFlushHook } from '../components/exitGuard';
import { quotedPart } from './composeRules';
import { removeSlot } from './composeSlot';
import { composerTexts, type ComposerHandle } from './composerState';
import type { ComposerCore } from './useComposerCore';

export interface ComposerKeys {
  closePreview: () => void;
  onEscape: () => void;
}

/** The handle the reader holds, the exit's flush, Ctrl+Enter and Escape. */
export function useComposerKeys(
  core: ComposerCore,
  {
    persistGuarded,
    send,
    close,
  }: { persistGuarded: () => Promise<unknown>; send: () => Promise<void>; close: () => Promise<void> },
): ComposerKeys {
  const { props, current, propsRef, body, patch, connected, change } = core;

  useEffect(() => {
    const ref = props.editorRef;
    if (!ref) return undefined;
    const handle: ComposerHandle = {
      async save() {
        const now = current.current;
        if (now.sending || now.adding || now.persisting) return false;
        try {
          await persistGuarded();
        } catch (error) {
          patch({ error: errorUiText(error, composerTexts.failed) });
          return false;
        }
        const after = current.current;
        if (after.status !== 'protected' && connected(after.fields)) {
          try {
            removeSlot(after.fields.id);
          } catch {
            /* kept for the next opening */
          }
        }
        return true;
      },
      focus() {
        body.current?.focus();
      },
      appendQuote(quote: string) {
        const now = current.current;
        if (now.status === 'protected' || now.sending || !now.fields.presentation) return;
        change({ quoted: quotedPart(now.fields.presentation.source, quote) });
        body.current?.focus();
      },
    };
    ref.current = handle;
    return () => {
      if (ref.current === handle) ref.current = null;
    };
  }, [props.editorRef]);

  useEffect(
    () =>
      registerFlushHook(async () => {
        const now = current.current;
        if (now.sending) throw new WordedError(composerTexts.sending);
        if (now.adding) throw new WordedError(composerTexts.adding);
        if (now.persisting) throw new WordedError(composerTexts.savingDraft);
        await persistGuarded();
      }, 0),
    [],
  );

  useEffect(() => {
    const onKey = (event: KeyboardEvent): void => {
      const p = propsRef.current;
      if (event.key !== 'Enter' || !(event.ctrlKey || event.metaKey) || p.minimized || p.coveredByModal) return;
      event.preventDefault();
      void send();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const [closePreview] = useState(() => () => patch({ preview: null }));

  const onEscape = (): void => {
    const p = propsRef.current;
    const now = current.current;
    if (p.minimized || p.coveredByModal || now.sending) return;
    if (now.preview) patch({ preview: null });
    else if (now.picker) patch({ picker: null });
    else if (now.savingContact) {
      if (!now.contactBusy) patch({ savingContact: null });
    } else if (now.confirm) patch({ confirm: null });
    else void close();
  };

  return { closePreview, onEscape };
}
