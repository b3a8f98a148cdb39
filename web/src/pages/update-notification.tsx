import '../styles/appearance-tokens';
import '../styles/update-notification.css';
import { startSmallPage } from './smallPage';

// The update popup's panel is built with its own view.
startSmallPage('update-notification', () => <main class="update-panel" />);
