import '../styles/appearance-tokens';
import '../styles/update-buttons.css';
import '../styles/update-notification.css';
import { startSmallPage } from './smallPage';
import { UpdatePopup } from './UpdatePopup';

startSmallPage('update-notification', () => <UpdatePopup />);
