import { useRef } from 'preact/hooks';
import { addFiles, attachmentTexts, readAsDataUrl } from './attachments';
import type { ComposerCore } from './useComposerCore';

export interface ComposeAttachmentActions {
  fileInput: { current: HTMLInputElement | null };
  photoInput: { current: HTMLInputElement | null };
  /** The name of an attachment whose data is missing, while the picker chooses its file again. */
  replacing: { current: string | null };
  addFileList: (files: File[]) => Promise<void>;
  cancelAdding: () => void;
  openPicker: (input: HTMLInputElement | null) => void;
  onFilesChosen: (event: Event) => void;
  removeAttachment: (index: number) => void;
}

/** Adding, replacing and removing attachments, and the file pickers. */
export function useComposeAttachments(core: ComposerCore): ComposeAttachmentActions {
  const { current, mounted, addAbort, patch, connected, clearTimer, change, scheduleAutosave } = core;
  const addRun = useRef(0);
  const pickerOpen = useRef(false);
  const replacing = useRef<string | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const photoInput = useRef<HTMLInputElement>(null);

  const addFileList = async (files: File[]): Promise<void> => {
    const now = current.current;
    if (files.length === 0 || now.adding || now.persisting || now.sending || now.sent || now.status === 'protected')
      return;
    const run = ++addRun.current;
    const abort = new AbortController();
    addAbort.current = abort;
    const replaced = replacing.current;
    replacing.current = null;
    clearTimer();
    patch({ adding: true, progress: { done: 0, total: files.length, name: files[0]?.name ?? '' }, addErrors: [] });
    const result = await addFiles(files, now.fields.attachments, {
      connected: connected(now.fields),
      read: (file) => readAsDataUrl(file, abort.signal),
      current: () => mounted.current && addRun.current === run,
      progress: (done, total, name) => {
        if (addRun.current === run) patch({ progress: { done, total, name } });
      },
    });
    if (result.cancelled || addRun.current !== run) return;
    addAbort.current = null;
    let attachments = result.attachments;
    if (replaced !== null && attachments.length > current.current.fields.attachments.length) {
      const index = attachments.findIndex((attachment) => attachment.name === replaced && !attachment.data);
      if (index >= 0) attachments = attachments.filter((_, position) => position !== index);
    }
    patch({ adding: false, progress: null, addErrors: result.errors });
    change({ attachments });
  };

  const cancelAdding = (): void => {
    addRun.current += 1;
    addAbort.current?.abort();
    addAbort.current = null;
    patch({ adding: false, progress: null });
    // The run stopped the timer of changes typed before it; they still need saving.
    if (current.current.status === 'saving') scheduleAutosave();
  };

  const openPicker = (input: HTMLInputElement | null): void => {
    const now = current.current;
    if (
      !input ||
      pickerOpen.current ||
      now.adding ||
      now.persisting ||
      now.sending ||
      now.sent ||
      now.status === 'protected'
    )
      return;
    pickerOpen.current = true;
    const done = (): void => {
      pickerOpen.current = false;
      window.removeEventListener('focus', done);
      input.removeEventListener('cancel', done);
    };
    window.addEventListener('focus', done);
    // A dismissed chooser answers "cancel" on the input; the composer stays as it was.
    input.addEventListener('cancel', done);
    try {
      input.value = '';
      input.click();
    } catch {
      done();
      patch({ error: attachmentTexts.pickerFailed });
    }
  };

  const onFilesChosen = (event: Event): void => {
    pickerOpen.current = false;
    const input = event.currentTarget as HTMLInputElement;
    const files = input.files ? [...input.files] : [];
    // Emptied, so that choosing the same file again (after removing it) is a change too.
    input.value = '';
    void addFileList(files);
  };

  const removeAttachment = (index: number): void => {
    const now = current.current;
    if (now.adding || now.persisting || now.sending || now.sent || now.status === 'protected') return;
    change({ attachments: now.fields.attachments.filter((_, position) => position !== index) });
  };

  return { fileInput, photoInput, replacing, addFileList, cancelAdding, openPicker, onFilesChosen, removeAttachment };
}
