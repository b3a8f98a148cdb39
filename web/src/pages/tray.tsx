import '../styles/appearance-tokens';
import '../styles/tray.css';
import { startSmallPage } from './smallPage';

// The quick menu's panel is built with its own view.
startSmallPage('tray-menu', () => <main class="tray-panel" />);
