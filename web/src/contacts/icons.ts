// Line icons of the address book views.
export {
  ArrowLeft,
  BookUser,
  Check,
  CircleAlert,
  Pencil,
  Pin,
  PinOff,
  Plus,
  Search,
  Star,
  UserPlus,
  X,
} from 'lucide-preact';
