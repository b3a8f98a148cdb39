// Line icons of the settings dialog.
export {
  ArrowLeft,
  Bell,
  Check,
  CircleAlert,
  CircleCheck,
  Download,
  Info,
  LayoutPanelLeft,
  Palette,
  Plug,
  Plus,
  RefreshCw,
  Settings,
  ShieldCheck,
  Sparkles,
} from 'lucide-preact';
