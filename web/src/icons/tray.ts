// Icons of the quick menu.
export {
  ArrowUpRight,
  MailPlus,
  RefreshCw,
  LoaderCircle,
  Inbox,
  BookUser,
  Volume2,
  VolumeX,
  SlidersHorizontal,
  LogOut,
  CircleAlert,
  X,
} from 'lucide-preact';
