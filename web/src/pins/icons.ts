// Line icons of the pinned shelf.
export { GripVertical, Mail, Paperclip, Pin, PinOff } from 'lucide-preact';
