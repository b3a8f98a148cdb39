import { createContext, type ComponentChildren } from 'preact';
import { useContext } from 'preact/hooks';
import { t } from '../foundation/language';

export interface SecurityState {
  supported: false;
  available: false;
  lockOnOpen: false;
  confirmSend: false;
  locked: false;
  availability: 'unsupported';
  unsupported(): Promise<never>;
}

/** The app lock exists only in the phone build; on the desktop every operation refuses. */
const DESKTOP_SECURITY: SecurityState = Object.freeze({
  supported: false,
  available: false,
  lockOnOpen: false,
  confirmSend: false,
  locked: false,
  availability: 'unsupported',
  unsupported: () =>
    Promise.reject(
      new Error(
        t('Ta funkcja jest dostępna w aplikacji na Androida.', 'This feature is available in the Android app.'),
      ),
    ),
});

const SecurityContext = createContext<SecurityState>(DESKTOP_SECURITY);

export function SecurityProvider({ children }: { children: ComponentChildren }) {
  return <SecurityContext.Provider value={DESKTOP_SECURITY}>{children}</SecurityContext.Provider>;
}

export function SecurityGate({ children }: { children: ComponentChildren }) {
  return <div class="security-gate">{children}</div>;
}

export function useSecurity(): SecurityState {
  return useContext(SecurityContext);
}
