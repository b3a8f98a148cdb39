import { errorUiText } from '../foundation/errors';
import { t } from '../foundation/language';
import { isApp } from '../foundation/runMode';
import { openComposeWindow } from '../engine/viewState';
import { buildRecord, newMessageId, type ComposeFields } from './composeRules';
import { referenceSlotValue, writeSlot } from './composeSlot';
import { composerTexts, slotValueOf } from './composerState';
import type { ComposerCore } from './useComposerCore';
import type { ComposerPersisting } from './usePersisting';

export interface ComposerActions {
  openSeparateWindow: () => Promise<void>;
  separateDraft: () => Promise<void>;
  startFresh: () => Promise<void>;
  openRecoveries: () => Promise<void>;
  retrySave: () => Promise<void>;
}

/** The header's and notices' actions: a separate window, a separate draft, a fresh message, the saved messages, a retried save. */
export function useComposerActions(
  core: ComposerCore,
  persistGuarded: ComposerPersisting['persistGuarded'],
): ComposerActions {
  const { engine, current, propsRef, changeSeq, recoveryRuns, patch, connected, writeSlotFor } = core;

  const openSeparateWindow = async (): Promise<void> => {
    const now = current.current;
    if (!isApp || !connected(now.fields) || now.sending || now.persisting || now.adding) return;
    let handedOver: boolean;
    try {
      handedOver = await persistGuarded({ handOver: true });
    } catch (error) {
      patch({ error: errorUiText(error, composerTexts.slotNotWritten) });
      return;
    }
    // The compose window continues whatever the slot names, which is only
    // this message once it has been changed here: name it now. A protected
    // message is named by its recovery reference, so the window reopens it
    // from the recovery copy. A reply stored unchanged just for this is
    // marked so, and the window closing it still unchanged removes it again.
    const after = current.current;
    try {
      writeSlot(
        after.status === 'protected' && after.submission
          ? referenceSlotValue({
              id: after.fields.id,
              ...(after.fields.accountId ? { accountId: after.fields.accountId } : {}),
              submission: after.submission,
            })
          : { ...slotValueOf(after.fields, true), ...(handedOver ? { handedOver: true } : {}) },
      );
    } catch (error) {
      patch({ error: errorUiText(error, composerTexts.slotNotWritten) });
      return;
    }
    try {
      const opened = await openComposeWindow();
      if (!opened) {
        patch({
          error: () =>
            t(
              'Przeglądarka zablokowała okno. Zezwól na wyskakujące okna dla tej strony.',
              'The browser blocked the window. Allow pop-ups for this site.',
            ),
        });
        return;
      }
    } catch {
      patch({
        error: () =>
          t(
            'Nie udało się otworzyć osobnego okna. Możesz pisać tutaj.',
            'Could not open a separate window. You can keep writing here.',
          ),
      });
      return;
    }
    propsRef.current.onClose();
  };

  const separateDraft = async (): Promise<void> => {
    const now = current.current;
    if (
      now.status !== 'protected' ||
      !now.submission ||
      now.submission.state !== 'accepted' ||
      now.submission.active ||
      now.persisting
    )
      return;
    const oldId = now.fields.id;
    const { outgoingMessageId: _dropped, ...rest } = now.fields;
    void _dropped;
    const fields: ComposeFields = { ...rest, id: newMessageId() };
    patch({ persisting: true });
    try {
      await engine.saveDraft(buildRecord(fields, true));
    } catch (error) {
      patch({ persisting: false, error: errorUiText(error, composerTexts.failed) });
      return;
    }
    recoveryRuns.current.delete(oldId);
    changeSeq.current += 1;
    patch({ persisting: false, fields, status: 'saved', submission: null, recoverySaved: false, error: '' });
    writeSlotFor(fields);
  };

  const startFresh = async (): Promise<void> => {
    try {
      await persistGuarded();
    } catch (error) {
      patch({ error: errorUiText(error, composerTexts.failed) });
      return;
    }
    propsRef.current.onStartFresh?.();
  };

  const openRecoveries = async (): Promise<void> => {
    try {
      await persistGuarded();
    } catch (error) {
      patch({ error: errorUiText(error, composerTexts.failed) });
      return;
    }
    try {
      propsRef.current.onOpenRecoveries?.();
    } catch (error) {
      patch({ error: errorUiText(error, composerTexts.failed) });
    }
  };

  const retrySave = async (): Promise<void> => {
    try {
      await persistGuarded();
    } catch (error) {
      patch({ status: 'error', error: errorUiText(error, composerTexts.failed), retrySave: true });
    }
  };

  return { openSeparateWindow, separateDraft, startFresh, openRecoveries, retrySave };
}
