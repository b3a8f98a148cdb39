// Line icons of the account setup view.
export { ArrowLeft, Check, CircleAlert, Eye, EyeOff, LoaderCircle, Server, X } from 'lucide-preact';
