import { MessageSubmissionError } from '../engine/client';
import { errorUiText } from '../foundation/errors';
import { t } from '../foundation/language';
import type { MailMessage } from '../models/types';
import { buildRecord, checkBeforeSend } from './composeRules';
import { removeSlot } from './composeSlot';
import { composerTexts } from './composerState';
import type { ComposerCore } from './useComposerCore';

/** Sending: the draft is saved first, then sent; a refused or uncertain send never loses the text. */
export function useSending(core: ComposerCore): () => Promise<void> {
  const {
    engine,
    contactsStore,
    current,
    propsRef,
    accountsRef,
    checkError,
    body,
    patch,
    connected,
    reportPhase,
    clearTimer,
    enterProtected,
  } = core;

  const send = async (): Promise<void> => {
    const now = current.current;
    const p = propsRef.current;
    if (
      now.sending ||
      now.checking ||
      now.sent ||
      now.status === 'protected' ||
      now.persisting ||
      p.minimized ||
      now.picker
    )
      return;
    const problem = checkBeforeSend(now.fields, {
      adding: now.adding,
      connected: connected(now.fields),
      accounts: accountsRef.current.length,
    });
    if (problem) {
      checkError.current = problem.error;
      patch({ error: problem.error, retrySave: false });
      if (problem.focusBody) body.current?.focus();
      return;
    }
    clearTimer();
    const fields = now.fields;
    patch({ sending: true, error: '', retrySave: false });
    reportPhase('saving');
    let sentRecord: MailMessage;
    try {
      await engine.saveDraft(buildRecord(fields, true));
      patch({ status: 'saved' });
      reportPhase('sending');
      sentRecord = await engine.send(buildRecord(fields, false));
    } catch (error) {
      patch({ sending: false });
      reportPhase(null);
      if (error instanceof MessageSubmissionError) enterProtected(error.submission);
      else patch({ error: errorUiText(error, composerTexts.failed) });
      return;
    }
    patch({ sending: false, sent: true });
    reportPhase(null);
    const problems: Array<() => string> = [];
    try {
      removeSlot(fields.id);
    } catch {
      problems.push(() =>
        t('Nie udało się wyczyścić lokalnego wskaźnika szkicu.', 'Could not clear the local draft reference.'),
      );
    }
    if (contactsStore) {
      try {
        await contactsStore.recordUse([...(sentRecord.recipients ?? fields.to), ...(sentRecord.cc ?? fields.cc)]);
      } catch {
        problems.push(() => t('Nie udało się zaktualizować kontaktów.', 'Could not update contacts.'));
      }
    }
    try {
      await propsRef.current.onSend(sentRecord);
    } catch {
      problems.push(() => t('Nie udało się zamknąć widoku po wysłaniu.', 'Could not close the view after sending.'));
    }
    patch({ status: 'sent' });
    if (problems.length > 0) {
      patch({
        error: () => {
          const list = problems.map((problem) => problem()).join(' ');
          return t(`Wiadomość została wysłana. ${list}`, `The message was sent. ${list}`);
        },
      });
    }
  };
  return send;
}
