import { useLayoutEffect, useRef } from 'preact/hooks';
import {
  caretAfterChoice,
  chooseGreeting,
  matchClosingToGreeting,
  setClosing,
  type ClosingId,
  type GreetingId,
  type WritingChange,
} from './writing';
import type { ComposerCore } from './useComposerCore';

export interface WritingChoices {
  onGreeting: (id: GreetingId | null) => void;
  onClosing: (id: ClosingId | null) => void;
  onMatchClosing: () => void;
}

/** The greeting and closing choices: the text changes and the caret lands where the writing goes on. */
export function useWritingChoices(core: ComposerCore): WritingChoices {
  const { current, body, change } = core;
  const pendingCaret = useRef<number | null>(null);

  const applyWriting = (before: WritingChange, after: WritingChange): void => {
    const caret = body.current?.selectionStart ?? before.text.length;
    pendingCaret.current = caretAfterChoice(caret, before, after);
    change({ own: after.text, writing: after.frame });
  };

  useLayoutEffect(() => {
    const caret = pendingCaret.current;
    if (caret === null || !body.current) return;
    pendingCaret.current = null;
    body.current.focus({ preventScroll: true });
    body.current.setSelectionRange(caret, caret);
  });

  const onGreeting = (id: GreetingId | null): void => {
    const f = current.current.fields;
    const before = { text: f.own, frame: f.writing };
    applyWriting(before, chooseGreeting(f.own, f.writing, id));
  };
  const onClosing = (id: ClosingId | null): void => {
    const f = current.current.fields;
    applyWriting({ text: f.own, frame: f.writing }, setClosing(f.own, f.writing, id, false));
  };
  const onMatchClosing = (): void => {
    const f = current.current.fields;
    applyWriting({ text: f.own, frame: f.writing }, matchClosingToGreeting(f.own, f.writing));
  };

  return { onGreeting, onClosing, onMatchClosing };
}
