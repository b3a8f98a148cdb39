import '../styles/appearance-tokens';
import '../styles/tray.css';
import { TrayMenu } from '../tray/TrayMenu';
import { startSmallPage } from './smallPage';

startSmallPage('tray-menu', () => <TrayMenu />);
