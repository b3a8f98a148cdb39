// Line icons of the settings dialog.
export {
  ArrowLeft,
  Bell,
  Check,
  CircleAlert,
  Info,
  LayoutPanelLeft,
  Palette,
  Plug,
  Plus,
  Settings,
  ShieldCheck,
  Sparkles,
} from 'lucide-preact';
