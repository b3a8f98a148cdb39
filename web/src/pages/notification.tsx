import '../styles/appearance-tokens';
import '../styles/notification.css';
import { MailPopup } from './MailPopup';
import { startSmallPage } from './smallPage';

startSmallPage('mail-notification', () => <MailPopup />);
