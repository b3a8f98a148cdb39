// Line icons of the reader's note and correspondence tools.
export { ArrowDownLeft, ArrowUpRight, MessagesSquare, NotebookPen, TextQuote, X } from 'lucide-preact';
