// Line icons of the pieces that several views share.
export { X } from 'lucide-preact';
