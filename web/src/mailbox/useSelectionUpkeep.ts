import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import type { MailMessage } from '../models/types';
import { findRecordById } from '../components/conversations';
import { upkeepSelection } from '../components/listRules';
import type { MailboxLists } from './useMailboxLists';
import type { MailboxState } from './useMailboxState';

function newestOf(messages: MailMessage[]): string | null {
  let best: MailMessage | undefined;
  let bestKey = '';
  for (const message of messages) {
    const key = `${message.date ?? ''} ${message.time ?? ''}`;
    if (!best || key > bestKey) {
      best = message;
      bestKey = key;
    }
  }
  return best?.id ?? null;
}

/** Keeps the selection and the checked rows on what the list shows as it changes. */
export function useSelectionUpkeep(m: MailboxState & MailboxLists): void {
  const {
    view,
    query,
    filters,
    scope,
    order,
    oldestFirst,
    listControl,
    setChecked,
    setKeepId,
    jump,
    visible,
    selectedId,
    readerOpen,
    allMessages,
    setSelectedId,
    checked,
    pendingReveal,
  } = m;
  const criteriaKey = JSON.stringify([view, query, filters, scope, order, oldestFirst]);
  // A message kept visible after it was read stays through a change of order, not of what is listed.
  const listedKey = JSON.stringify([view, query, filters, scope]);
  const previousCriteria = useRef({ criteriaKey, listedKey });
  // The selection the list made by itself; until the user picks or opens a row it follows the top of the
  // list, which matters while the first synchronisation fills the list older messages first.
  const autoPick = useRef<string | null>(null);
  useLayoutEffect(() => {
    const changed = previousCriteria.current.criteriaKey !== criteriaKey;
    const listedChanged = previousCriteria.current.listedKey !== listedKey;
    previousCriteria.current = { criteriaKey, listedKey };
    if (changed) {
      listControl.current?.scrollToTop();
      setChecked((current) => (current.size === 0 ? current : new Set()));
    }
    if (listedChanged) setKeepId(null);
    if (jump) return;
    const visibleIds = new Set(visible.map((message) => message.id));
    let current = selectedId;
    if (current !== null && current === autoPick.current && !readerOpen) current = null;
    if (current !== null && !visibleIds.has(current)) {
      // A record merged into another one keeps the selection on the survivor.
      const survivor = findRecordById(allMessages, current);
      if (survivor && visibleIds.has(survivor.id)) current = survivor.id;
    }
    const next = upkeepSelection(visible, current, { criteriaChanged: changed, view, newestId: newestOf(visible) });
    if (current === null) autoPick.current = next;
    if (next !== selectedId) setSelectedId(next);
    if (!changed && checked.size > 0) {
      const kept = [...checked]
        .map((id) => (visibleIds.has(id) ? id : findRecordById(allMessages, id)?.id))
        .filter((id): id is string => Boolean(id));
      if (kept.length !== checked.size || kept.some((id) => !checked.has(id))) setChecked(new Set(kept));
    }
  }, [visible, criteriaKey, jump]);

  useEffect(() => {
    const id = pendingReveal.current;
    if (id === null || !visible.some((message) => message.id === id)) return;
    pendingReveal.current = null;
    listControl.current?.reveal(id);
  }, [visible]);
}
