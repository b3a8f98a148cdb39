// Line icons of the vault dialog and the connections group.
export { ArrowLeft, Check, CircleAlert } from 'lucide-preact';
