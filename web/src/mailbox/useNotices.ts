import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { usePageHiddenFlag } from '../components/visibility';
import type { UiText } from '../foundation/language';
import { ACTIVITY_MS } from './frameRules';
import type { ActivityKind } from './mailboxViewTypes';
import type { Notice } from './Notice';

export interface Notices {
  notice: Notice | null;
  setNotice: (notice: Notice | null) => void;
  showNotice: (text: UiText, kind?: Notice['kind'], undo?: () => void) => void;
  closeNotice: () => void;
  activity: { kind: ActivityKind; sequence: number } | null;
  startActivity: (kind: ActivityKind) => void;
  /** The page is hidden: the mark stays still. */
  hidden: boolean;
}

/** The notice at the bottom and the activity the header's mark shows. */
export function useNotices(): Notices {
  const [notice, setNotice] = useState<Notice | null>(null);
  const noticeSequence = useRef(0);
  const showNotice = useCallback((text: UiText, kind: Notice['kind'] = 'info', undo?: () => void) => {
    noticeSequence.current += 1;
    setNotice({ id: noticeSequence.current, text, kind, ...(undo ? { undo } : {}) });
  }, []);
  const closeNotice = useCallback(() => setNotice(null), []);

  const [activity, setActivity] = useState<{ kind: ActivityKind; sequence: number } | null>(null);
  const activitySequence = useRef(0);
  const startActivity = useCallback((kind: ActivityKind) => {
    activitySequence.current += 1;
    setActivity({ kind, sequence: activitySequence.current });
  }, []);
  useEffect(() => {
    if (!activity || activity.kind === 'checking') return undefined;
    const timer = setTimeout(
      () => setActivity((current) => (current?.sequence === activity.sequence ? null : current)),
      ACTIVITY_MS,
    );
    return () => clearTimeout(timer);
  }, [activity]);
  const hidden = usePageHiddenFlag();

  return { notice, setNotice, showNotice, closeNotice, activity, startActivity, hidden };
}
