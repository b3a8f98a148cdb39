// Line icons of the help dialogs.
export { Bell, Keyboard } from 'lucide-preact';
