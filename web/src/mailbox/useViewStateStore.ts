import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { setAppearance, PALETTES } from '../foundation/appearance';
import type { UiText } from '../foundation/language';
import { isApp } from '../foundation/runMode';
import { createViewStatePersistence, type ViewStatePersistence } from '../engine/viewStatePersistence';
import type { ViewState } from '../models/viewState';
import type { MailboxBase } from './mailboxViewTypes';
import type { Notices } from './useNotices';

export interface ViewStateStore {
  stateLoading: boolean;
  stateReadError: UiText;
  setStateReadError: (text: UiText) => void;
  storageFailed: boolean;
  persistence: ViewStatePersistence;
  viewState: ViewState;
  stateRef: { current: ViewState | null };
  setStateRef: { current: (state: ViewState) => void };
  updateViewState: (change: (state: ViewState) => ViewState) => void;
}

/** The view state: read once at the start, written after every change, and the theme it names. */
export function useViewStateStore(m: MailboxBase & Notices): ViewStateStore {
  const { props, showNotice } = m;
  const { onHydrated } = props;
  const [stateLoading, setStateLoading] = useState(isApp);
  const [stateReadError, setStateReadError] = useState<UiText>('');
  const [storageFailed, setStorageFailed] = useState(false);
  const settled = useRef(!isApp);
  const noticeRef = useRef(showNotice);
  noticeRef.current = showNotice;
  const stateRef = useRef<ViewState | null>(null);
  const setStateRef = useRef<(state: ViewState) => void>(() => undefined);
  const [persistence] = useState(() =>
    createViewStatePersistence({
      replaceState: (state) => setStateRef.current(state),
      notice: (text) => {
        // Before the first read settled the only notice is the read failure: it becomes the list's error row.
        if (!settled.current) setStateReadError(text);
        else noticeRef.current(text, 'error');
      },
      storageWarning: (failed) => setStorageFailed(failed),
    }),
  );
  const [viewState, setViewStateRaw] = useState<ViewState>(() => persistence.start());
  stateRef.current = viewState;
  setStateRef.current = (state) => {
    stateRef.current = state;
    setViewStateRaw(state);
  };
  const updateViewState = useCallback(
    (change: (state: ViewState) => ViewState) => {
      const next = change(stateRef.current as ViewState);
      stateRef.current = next;
      setViewStateRaw(next);
      persistence.changed(next);
    },
    [persistence],
  );

  useEffect(() => {
    let live = true;
    void persistence.retryRead().then((ok) => {
      if (!live) return;
      settled.current = true;
      if (ok) setStateReadError('');
      setStateLoading(false);
      onHydrated();
    });
    return () => {
      live = false;
      persistence.dispose();
    };
  }, [persistence, onHydrated]);

  useEffect(() => {
    const theme = viewState.theme;
    if (document.documentElement.getAttribute('data-theme') !== theme) setAppearance({ theme, palettes: PALETTES });
  }, [viewState.theme]);

  return {
    stateLoading,
    stateReadError,
    setStateReadError,
    storageFailed,
    persistence,
    viewState,
    stateRef,
    setStateRef,
    updateViewState,
  };
}
