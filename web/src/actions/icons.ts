// Line icons of the message actions.
export { Archive, MailOpen, RotateCcw, Trash2, X } from 'lucide-preact';
