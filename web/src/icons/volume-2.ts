// Icons shared by the main page and the quick menu.
export { Volume2, VolumeX, Mail, RefreshCw, Settings, Bell, PenLine } from 'lucide-preact';
