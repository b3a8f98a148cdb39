import { useMemo } from 'preact/hooks';
import { unsavedAddresses } from '../contacts/contactModel';
import { t } from '../foundation/language';
import type { MailMessage } from '../models/types';
import { totalDecodedSize } from './attachments';
import { ComposeAttachmentList } from './ComposeAttachmentList';
import { composeTitle, isConnectedSender, quoteHeaderLength } from './composeRules';
import { ComposerDialogs } from './ComposerDialogs';
import { ComposerFooter } from './ComposerFooter';
import { ComposerHeaderActions } from './ComposerHeaderActions';
import { ComposerNotices } from './ComposerNotices';
import type { ComposerProps } from './composerState';
import { DialogFrame, type FrameMode } from './DialogFrame';
import { RecipientRows, SaveContactButton, SenderRow, SubjectRow } from './HeaderFields';
import { ProtectedNotice } from './ProtectedNotice';
import { QuotedMessage } from './QuotedMessage';
import { useComposeAttachments } from './useComposeAttachments';
import { useComposerActions } from './useComposerActions';
import { useComposerCore } from './useComposerCore';
import { useComposerKeys } from './useComposerKeys';
import { usePersisting } from './usePersisting';
import { useSending } from './useSending';
import { useStartCheck } from './useStartCheck';
import { useWritingChoices } from './useWritingChoices';
import { frameAfterTyping } from './writing';
import { ClosingChooser, GreetingChooser } from './WritingControls';

export {
  AUTOSAVE_DELAY_MS,
  composerTexts,
  type ComposerHandle,
  type ComposerProps,
  type SaveStatus,
  type SendPhase,
} from './composerState';

/**
 * Writes new messages, replies and forwards. Every change goes to the compose
 * slot at once and, for a connected sender, to a server draft 800 ms after
 * the last change; a message whose earlier sending result is open is never
 * sent again and is kept as a recovery copy instead.
 */
export function Composer(props: ComposerProps) {
  const core = useComposerCore(props);
  const { engineState, contactsStore, contacts, accounts, opening, state, current, body, titleId, patch, change } =
    core;
  useStartCheck(core);
  const { persistGuarded, close, closeWithoutSaving, discard } = usePersisting(core);
  const send = useSending(core);
  const { fileInput, photoInput, replacing, addFileList, cancelAdding, openPicker, onFilesChosen, removeAttachment } =
    useComposeAttachments(core);
  const { openSeparateWindow, separateDraft, startFresh, openRecoveries, retrySave } = useComposerActions(
    core,
    persistGuarded,
  );
  const { closePreview, onEscape } = useComposerKeys(core, { persistGuarded, send, close });
  const { onGreeting, onClosing, onMatchClosing } = useWritingChoices(core);

  // ---- view ---------------------------------------------------------------------------------------

  const { fields } = state;
  const isConnected = isConnectedSender(fields.accountId, accounts);
  const isProtected = state.status === 'protected';
  const locked = state.sending || state.sent || state.adding || state.persisting || state.checking || isProtected;
  const isThisDraft = (message: MailMessage): boolean => message.id === fields.id && message.folder === 'drafts';
  const inDrafts = engineState.messages.some(isThisDraft) || (props.localMessages ?? []).some(isThisDraft);
  const kind = fields.presentation?.kind ?? opening.kind;
  const unsaved = useMemo(
    () =>
      contactsStore
        ? unsavedAddresses(contacts, [
            { recipients: fields.to, query: fields.toQuery },
            { recipients: fields.cc, query: fields.ccQuery },
          ])
        : [],
    [contactsStore, contacts, fields.to, fields.toQuery, fields.cc, fields.ccQuery],
  );
  const inline = Boolean(props.inlineHost) && !props.expanded;
  // A reply under the message keeps the writing in its text, also when it is expanded into the dialog.
  const replyingInline = Boolean(props.inlineHost);
  const mode: FrameMode = props.standalone ? 'window' : inline ? 'inline' : 'modal';
  const total = totalDecodedSize(fields.attachments);
  const quoteBody = fields.presentation
    ? fields.quoted.slice(Math.min(fields.quoted.length, quoteHeaderLength(fields.presentation.source)))
    : '';

  return (
    <DialogFrame
      mode={mode}
      host={props.inlineHost ?? null}
      hidden={props.minimized}
      className="sp-compose-dialog sp-e4-composer"
      labelId={titleId}
      title={composeTitle(kind)}
      actions={
        <ComposerHeaderActions
          props={props}
          state={state}
          isProtected={isProtected}
          isConnected={isConnected}
          onStartFresh={() => void startFresh()}
          onOpenRecoveries={() => void openRecoveries()}
          onOpenSeparateWindow={() => void openSeparateWindow()}
        />
      }
      onEscape={onEscape}
      onClose={() => void close()}
      closeLabel={t('Zamknij i zapisz szkic', 'Close and save draft')}
      closeDisabled={state.sending && !props.standalone}
    >
      <form
        class="sp-compose-form"
        noValidate
        onSubmit={(event) => event.preventDefault()}
        onDragOver={(event) => {
          if (event.dataTransfer?.types?.includes('Files')) event.preventDefault();
        }}
        onDrop={(event) => {
          const files = event.dataTransfer?.files ? [...event.dataTransfer.files] : [];
          if (files.length === 0) return;
          event.preventDefault();
          void addFileList(files);
        }}
      >
        {isProtected && state.submission ? (
          <ProtectedNotice
            submission={state.submission}
            persisting={state.persisting}
            onSeparateDraft={() => void separateDraft()}
          />
        ) : null}

        <SenderRow
          titleId={titleId}
          accounts={accounts}
          accountId={fields.accountId}
          isConnected={isConnected}
          locked={locked}
          onChange={(accountId) => change({ accountId })}
        />

        <RecipientRows
          fields={fields}
          state={state}
          locked={locked}
          autoFocus={!replyingInline || kind === 'forward'}
          saveAction={unsaved.length > 0 && !locked ? <SaveContactButton unsaved={unsaved} patch={patch} /> : null}
          patch={patch}
          change={change}
        />

        <SubjectRow
          titleId={titleId}
          subject={fields.subject}
          locked={locked}
          onSubject={(subject) => change({ subject })}
          onEnter={() => body.current?.focus()}
        />

        <GreetingChooser frame={fields.writing} disabled={locked} onChoose={onGreeting} />
        <textarea
          ref={body}
          class="sp-compose-body"
          aria-label={t('Treść wiadomości', 'Message body')}
          placeholder={t('Napisz wiadomość…', 'Write a message…')}
          value={fields.own}
          readOnly={isProtected}
          disabled={locked && !isProtected}
          data-autofocus={replyingInline && kind === 'reply' ? true : undefined}
          onInput={(event) => {
            const own = (event.currentTarget as HTMLTextAreaElement).value;
            change({ own, writing: frameAfterTyping(own, current.current.fields.writing) });
          }}
        />
        <ClosingChooser frame={fields.writing} disabled={locked} onSet={onClosing} onMatch={onMatchClosing} />

        {fields.presentation && fields.quoted !== '' ? (
          <QuotedMessage
            presentation={fields.presentation}
            open={state.quoteOpen}
            quoteBody={quoteBody}
            onToggle={() => patch({ quoteOpen: !state.quoteOpen })}
          />
        ) : null}

        <ComposeAttachmentList
          attachments={fields.attachments}
          total={total}
          locked={locked}
          progress={state.progress}
          addErrors={state.addErrors}
          onPreview={(attachment) => patch({ preview: attachment })}
          onAttachAgain={(name) => {
            replacing.current = name;
            openPicker(fileInput.current);
          }}
          onRemove={removeAttachment}
          onCancelAdding={cancelAdding}
        />

        <ComposerNotices
          isConnected={isConnected}
          hasAccounts={accounts.length > 0}
          error={state.error}
          retrySave={state.retrySave}
          persisting={state.persisting}
          onRetrySave={() => void retrySave()}
        />

        <ComposerFooter
          state={state}
          inDrafts={inDrafts}
          locked={locked}
          isConnected={isConnected}
          isProtected={isProtected}
          fileInput={fileInput}
          photoInput={photoInput}
          onFilesChosen={onFilesChosen}
          onOpenPicker={openPicker}
          onDiscard={() => patch({ confirm: 'discard' })}
          onSend={() => void send()}
        />
      </form>

      <ComposerDialogs
        state={state}
        fields={fields}
        isProtected={isProtected}
        unsaved={unsaved}
        hasContacts={contactsStore !== null}
        patch={patch}
        onDiscard={() => void discard()}
        onCloseWithoutSaving={closeWithoutSaving}
        onClosePreview={closePreview}
        onPick={(recipient) => {
          const now = current.current.fields;
          if (current.current.picker === 'cc') change({ cc: [...now.cc, recipient] });
          else change({ to: [...now.to, recipient] });
        }}
      />
    </DialogFrame>
  );
}
