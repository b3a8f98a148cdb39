// Icon factory and the window-control icons, shared by the main page and the small pages.
export { X, Minus, Square } from 'lucide-preact';
