import type { MailboxBase } from './mailboxViewTypes';
import type { MailboxActions } from './useMailboxActions';
import type { MailboxChoices } from './useMailboxChoices';
import type { MailboxLists } from './useMailboxLists';
import type { MailboxState } from './useMailboxState';
import type { Notices } from './useNotices';
import type { ViewStateStore } from './useViewStateStore';

/** Everything the mailbox's hooks give its layout pieces. */
export type MailboxModel = MailboxBase &
  Notices &
  ViewStateStore &
  MailboxState &
  MailboxLists &
  MailboxActions &
  MailboxChoices;
