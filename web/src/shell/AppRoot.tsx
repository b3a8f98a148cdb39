import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { t } from '../foundation/language';
import { isDesktopApp, isPhone } from '../foundation/runMode';
import { useMailEngine, useMailEngineState } from '../engine/provider';
import { MailboxView } from '../mailbox/MailboxView';
import { useOptionalContactsStore } from '../contacts/ContactsProvider';
import { usePinsReady } from '../pins/PinsProvider';
import { ComposerController, ComposerProvider } from '../composer/controller';
import { mailboxComposerProps } from '../composer/mailboxBinding';
import { StandaloneComposer } from '../composer/StandaloneComposer';
import { StartupCard } from '../intro/StartupCard';
import { startExitGuard } from '../components/exitGuard';
import { StartupReporter } from './startupStatus';

/** Resolves once the document's fonts are loaded; a failure counts as loaded. */
function fontsLoaded(): Promise<void> {
  const fonts = (document as Document & { fonts?: { ready?: Promise<unknown> } }).fonts;
  return Promise.resolve(fonts?.ready).then(
    () => undefined,
    () => undefined,
  );
}

/** The address book's readiness; a window without the store does not wait for it. */
function useContactsReady(): boolean {
  const store = useOptionalContactsStore();
  const [ready, setReady] = useState(() => store?.getState().ready ?? true);
  useEffect(() => {
    if (!store) return undefined;
    setReady(store.getState().ready);
    return store.subscribe((state) => setReady(state.ready));
  }, [store]);
  return ready;
}

export function AppRoot({ compose }: { compose: boolean }) {
  const engine = useMailEngine();
  const engineState = useMailEngineState();
  const [hydrated, setHydrated] = useState(compose);
  const [viewReady, setViewReady] = useState(false);
  const [overlayUp, setOverlayUp] = useState(!isDesktopApp && !compose);
  const [preview, setPreview] = useState(false);
  const reporter = useRef<StartupReporter | null>(null);
  const onHydrated = useMemo(() => () => setHydrated(true), []);

  useEffect(() => (isDesktopApp ? startExitGuard() : undefined), []);

  const contactsReady = useContactsReady();
  const pinsReady = usePinsReady();
  const [composer] = useState(() => new ComposerController());
  const composerProps = useMemo(() => mailboxComposerProps(composer), [composer]);
  const ready = engineState.ready && contactsReady && pinsReady && hydrated;
  useEffect(() => {
    if (!ready || viewReady) return;
    let live = true;
    void fontsLoaded().then(() => {
      if (live) setViewReady(true);
    });
    return () => {
      live = false;
    };
  }, [ready, viewReady]);

  useEffect(() => {
    if (!isDesktopApp || compose) return undefined;
    const instance = new StartupReporter(() => engine.reload());
    reporter.current = instance;
    void instance.start();
    return () => {
      instance.dispose();
      reporter.current = null;
    };
  }, [engine, compose]);

  useEffect(() => {
    reporter.current?.update({
      // The first screen of records shows early, but the mail is ready only
      // once the first read has succeeded (it can still fail until then).
      mailReady: engineState.ready && !engineState.partial,
      viewReady: viewReady && ready,
      error: engineState.startupError,
    });
  }, [engineState.ready, engineState.partial, engineState.startupError, viewReady, ready]);

  useEffect(() => {
    const onPreview = (): void => {
      setPreview(true);
      setOverlayUp(true);
    };
    window.addEventListener('velmora:preview-intro', onPreview);
    return () => window.removeEventListener('velmora:preview-intro', onPreview);
  }, []);

  const dismiss = (): void => {
    setOverlayUp(false);
    if (preview) {
      setPreview(false);
      window.dispatchEvent(new CustomEvent('velmora:preview-intro-dismissed'));
    }
  };

  return (
    <div class={`app-stage${isPhone ? ' is-mobile' : ''}`}>
      <div class="mailbox-stage" {...(overlayUp ? { inert: true, 'aria-hidden': 'true' } : {})}>
        {compose ? (
          <div class="sp-app standalone-shell">
            <StandaloneComposer />
          </div>
        ) : engineState.ready ? (
          <ComposerProvider controller={composer}>
            <MailboxView onHydrated={onHydrated} {...composerProps} />
          </ComposerProvider>
        ) : null}
      </div>
      {overlayUp ? (
        <section
          class={`startup-overlay${preview ? ' is-preview' : ''}`}
          aria-label={
            preview
              ? t('Podgląd animacji Velmory', 'Velmora animation preview')
              : t('Uruchamianie Velmory', 'Starting Velmora')
          }
        >
          <StartupCard
            ready={viewReady}
            error={engineState.startupError}
            onDismiss={dismiss}
            onRetry={() => engine.reload()}
            preview={preview}
          />
        </section>
      ) : null}
    </div>
  );
}
