import {
  AlarmClock,
  Archive,
  Briefcase,
  CircleAlert,
  FilePen,
  Inbox,
  Lightbulb,
  MailOpen,
  Send,
  ShieldAlert,
  Star,
  Trash2,
  User,
} from './icons';

const ICONS = {
  unread: MailOpen,
  inbox: Inbox,
  sent: Send,
  drafts: FilePen,
  archive: Archive,
  trash: Trash2,
  spam: ShieldAlert,
  important: CircleAlert,
  starred: Star,
  snoozed: AlarmClock,
  work: Briefcase,
  personal: User,
  inspiration: Lightbulb,
} as const;

/** The icon of a folder or view. */
export function ViewIcon({ view, size = 16 }: { view: string; size?: number }) {
  const Icon = ICONS[view as keyof typeof ICONS] ?? Inbox;
  return <Icon size={size} aria-hidden="true" class="sp-view-icon" />;
}
