import '../styles/appearance-tokens';
import '../styles/notification.css';
import { startSmallPage } from './smallPage';

// The new-mail popup's panel is built with its own view.
startSmallPage('mail-notification', () => <main class="notification-panel" />);
