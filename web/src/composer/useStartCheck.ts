import { useEffect } from 'preact/hooks';
import { isBlockingSubmission } from '../engine/records';
import { errorUiText } from '../foundation/errors';
import { buildRecord } from './composeRules';
import { composerTexts } from './composerState';
import type { ComposerCore } from './useComposerCore';

/** The start check: an opened message whose sending result is open is protected at once; accounts that appear later give the sender. */
export function useStartCheck(core: ComposerCore): void {
  const { props, engine, opening, accounts, current, checkPromise, patch, connected, enterProtected, change } = core;

  useEffect(() => {
    const fields = current.current.fields;
    const resume = props.recoverySubmission;
    if (resume) {
      enterProtected(resume);
      checkPromise.current = engine
        .readSubmission(fields.id, buildRecord(fields, true))
        .then((answer) => {
          if (!isBlockingSubmission(answer)) patch({ status: 'local', submission: null, recoverySaved: false });
          // The newer state decides, down to a send of exactly this content.
          else if (current.current.status === 'protected') enterProtected(answer);
        })
        .catch(() => undefined);
      return;
    }
    if (!opening.existing || !connected(fields)) return;
    patch({ checking: true });
    checkPromise.current = engine
      .readSubmission(fields.id, buildRecord(fields, true))
      .then((answer) => enterProtected(answer))
      .catch((error: unknown) => patch({ error: errorUiText(error, composerTexts.failed) }))
      .finally(() => patch({ checking: false }));
  }, []);

  // Accounts that appear after opening give the sender.
  useEffect(() => {
    if (current.current.fields.accountId === null && accounts[0]) change({ accountId: accounts[0].id });
  }, [accounts]);
}
