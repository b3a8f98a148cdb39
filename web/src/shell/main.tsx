import '../styles/index.css';
import { render } from 'preact';
import { signalPageReady } from '../bridge/native';
import { applyAppearance, readAppearance } from '../foundation/appearance';
import { startUiLanguage } from '../foundation/language';
import { LanguageRoot } from '../foundation/LanguageRoot';
import { isPhone } from '../foundation/runMode';
import { MailEngineProvider } from '../engine/provider';
import { ContactsProvider } from '../contacts/ContactsProvider';
import { PinsProvider } from '../pins/PinsProvider';
import { AppRoot } from './AppRoot';
import { installDragRegions } from './dragRegions';
import { readRoute } from './routes';
import { SecurityGate, SecurityProvider } from './security';
import { SplashPage } from './SplashPage';
import { UpdaterPage } from './UpdaterPage';

const route = readRoute(window.location.search);
const html = document.documentElement;
if (route.splash) html.classList.add('native-splash-document');
if (route.updater) html.classList.add('native-updater-document');
if (!isPhone) html.classList.add('velmora-desktop');

applyAppearance(readAppearance());
installDragRegions();

const sheet = isPhone || route.splash || route.updater ? import('../styles/mobile-entry.css') : import('./desktop.css');

function View() {
  if (route.splash) return <SplashPage />;
  if (route.updater) return <UpdaterPage />;
  return (
    <SecurityProvider>
      <SecurityGate>
        <MailEngineProvider>
          <PinsProvider>
            <ContactsProvider>
              <AppRoot compose={route.compose} />
            </ContactsProvider>
          </PinsProvider>
        </MailEngineProvider>
      </SecurityGate>
    </SecurityProvider>
  );
}

// The splash draws its first phase at once, in the language this origin last
// stored: under a loaded start-up the back end's answer on the language can
// come late, and it only corrects the text once it does.
const language = startUiLanguage();
void Promise.allSettled(route.splash ? [sheet] : [language, sheet]).then(() => {
  const root = document.getElementById('root');
  if (!root) return;
  render(<LanguageRoot>{() => <View />}</LanguageRoot>, root);
  signalPageReady();
});
