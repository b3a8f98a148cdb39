import { useEffect, useRef } from 'preact/hooks';
import { MessageSubmissionError } from '../engine/client';
import { isBlockingSubmission } from '../engine/records';
import { errorUiText, WordedError } from '../foundation/errors';
import { buildRecord, hasContent } from './composeRules';
import { removeSlot, writeSlot } from './composeSlot';
import { composerTexts, slotValueOf } from './composerState';
import type { ComposerCore } from './useComposerCore';

export interface PersistOptions {
  /**
   * The message moves to the compose window, which continues only a stored
   * draft: an unchanged reply or forward is saved too, as a changed one is.
   */
  handOver?: boolean;
}

export interface ComposerPersisting {
  /**
   * Saves what the composer holds (a draft, the slot or a recovery copy); one
   * run at a time. Answers true when it stored an unchanged reply or forward
   * only for the hand-over.
   */
  persistGuarded: (options?: PersistOptions) => Promise<boolean>;
  close: () => Promise<void>;
  closeWithoutSaving: () => void;
  discard: () => Promise<void>;
}

/** Saving on close, closing and discarding. */
export function usePersisting(core: ComposerCore): ComposerPersisting {
  const {
    props,
    engine,
    current,
    propsRef,
    checkPromise,
    keptError,
    patch,
    connected,
    clearTimer,
    storeRecovery,
    enterProtected,
    opening,
    discarding,
    trackSave,
    savesSettled,
  } = core;

  const asOpened = (fields: typeof opening.fields): boolean =>
    JSON.stringify(fields) === JSON.stringify(opening.fields);
  // A reply or forward the reader built and the user never changed is not a
  // draft of anyone's: closing it stores nothing (Escape used to add an empty
  // reply to Drafts each time).
  const untouchedNewDraft = (fields: typeof opening.fields): boolean => {
    const given = propsRef.current.draft;
    if (opening.kind === 'new' || !given || given.id !== fields.id) return false;
    const stored = (message: { id: string; folder?: unknown }): boolean =>
      message.id === fields.id && message.folder === 'drafts';
    if (engine.getState().messages.some(stored) || (propsRef.current.localMessages ?? []).some(stored)) return false;
    return asOpened(fields);
  };
  // Such a reply moved to the compose window was stored only so that the
  // window could continue it. Still unchanged there, it is no draft either:
  // the window's close removes it, and nothing saves it again meanwhile.
  const handedOverUnchanged = (fields: typeof opening.fields): boolean =>
    Boolean(propsRef.current.standalone) && opening.handedOver && asOpened(fields);

  const persist = async ({ handOver = false }: PersistOptions): Promise<boolean> => {
    await checkPromise.current;
    const start = current.current;
    if (start.sent) return false;
    clearTimer();
    if (start.status === 'protected') {
      if (start.submission?.active) {
        const answer = await engine.readSubmission(start.fields.id, buildRecord(start.fields, true));
        if (isBlockingSubmission(answer) && answer.active) throw new WordedError(composerTexts.sending);
        if (isBlockingSubmission(answer)) enterProtected(answer);
        // The send ended without a result that blocks changes: an ordinary draft again.
        else patch({ status: 'local', submission: null, recoverySaved: false });
      }
      const after = current.current;
      if (after.sent) return false;
      if (after.status === 'protected') {
        await storeRecovery();
        return false;
      }
    }
    const fields = current.current.fields;
    if (!connected(fields)) {
      writeSlot(slotValueOf(fields, false));
      return false;
    }
    const untouched = untouchedNewDraft(fields);
    if (!hasContent(fields) || (untouched && !handOver) || handedOverUnchanged(fields)) return false;
    try {
      await propsRef.current.onDraft(buildRecord(fields, true));
      patch((previous) => ({ status: 'saved', error: keptError(previous), retrySave: false }));
    } catch (error) {
      if (error instanceof MessageSubmissionError) {
        enterProtected(error.submission);
        if (current.current.status === 'protected') await storeRecovery();
        return false;
      }
      throw error;
    }
    return untouched;
  };

  /** One persisting action at a time. */
  const persistGuarded = async (options: PersistOptions = {}): Promise<boolean> => {
    if (current.current.persisting) throw new WordedError(composerTexts.savingDraft);
    patch({ persisting: true });
    try {
      return await trackSave(persist(options));
    } finally {
      patch({ persisting: false });
    }
  };

  const finishClose = (): void => {
    const now = current.current;
    if (now.status !== 'protected' && connected(now.fields)) {
      try {
        removeSlot(now.fields.id);
      } catch {
        /* kept for the next opening */
      }
    }
    propsRef.current.onClose();
  };

  const close = async (): Promise<void> => {
    const now = current.current;
    if (now.sending || now.persisting) {
      // The compose window says why it stays open; the dialog just ignores the request.
      if (propsRef.current.standalone && now.sending) patch({ error: composerTexts.sending });
      return;
    }
    if (now.contactBusy) {
      patch({ error: composerTexts.contactSaving });
      return;
    }
    if (now.adding) {
      patch({ error: composerTexts.adding });
      return;
    }
    if (now.sent) {
      propsRef.current.onClose();
      return;
    }
    try {
      await persistGuarded();
    } catch (error) {
      // A protected message's dialog offers only the way back to it.
      patch({ error: errorUiText(error, composerTexts.slotNotWritten), confirm: 'saveFailed' });
      return;
    }
    const after = current.current;
    if (after.status !== 'protected' && handedOverUnchanged(after.fields)) {
      await discard();
      return;
    }
    finishClose();
  };
  const latestClose = useRef(close);
  latestClose.current = close;

  useEffect(() => {
    const ref = props.closeRef;
    if (!ref) return undefined;
    const run = (): void => void latestClose.current();
    ref.current = run;
    return () => {
      if (ref.current === run) ref.current = null;
    };
  }, [props.closeRef]);

  const closeWithoutSaving = (): void => {
    const now = current.current;
    if (now.sending || now.adding || now.status === 'protected') return;
    clearTimer();
    propsRef.current.onClose();
  };

  // A save still running would put the draft back after it was removed (a
  // new message is not even listed until its first save answers), so the
  // discard waits for every save of this composer and then removes the draft.
  const discard = async (): Promise<void> => {
    const now = current.current;
    if (now.sending || now.sent || now.status === 'protected' || discarding.current) return;
    discarding.current = true;
    clearTimer();
    const id = now.fields.id;
    patch({ confirm: null });
    try {
      await savesSettled();
      const after = current.current;
      // A save that ended in protected mode keeps the message: only the way back is offered then.
      if (after.sending || after.sent || after.status === 'protected') return;
      patch({ persisting: true });
      try {
        await propsRef.current.onDiscard(id);
      } catch (error) {
        patch({ persisting: false, error: errorUiText(error, composerTexts.failed) });
        return;
      }
      try {
        removeSlot(id);
      } catch {
        /* checked again on the next opening */
      }
      patch({ persisting: false });
      propsRef.current.onClose();
    } finally {
      discarding.current = false;
    }
  };

  return { persistGuarded, close, closeWithoutSaving, discard };
}
