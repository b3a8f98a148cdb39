import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { t } from '../foundation/language';
import { isDesktopApp, isPhone } from '../foundation/runMode';
import { useMailEngine, useMailEngineState } from '../engine/provider';
import { MailboxView } from '../mailbox/MailboxView';
import { StartupCard } from '../intro/StartupCard';
import { startExitGuard } from './exitGuard';
import { StartupReporter } from './startupStatus';

/** Resolves once the document's fonts are loaded; a failure counts as loaded. */
function fontsLoaded(): Promise<void> {
  const fonts = (document as Document & { fonts?: { ready?: Promise<unknown> } }).fonts;
  return Promise.resolve(fonts?.ready).then(
    () => undefined,
    () => undefined,
  );
}

/** Placeholder of the standalone composer of the compose window. */
function StandaloneComposer() {
  return <div class="sp-app standalone-shell" />;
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

  const ready = engineState.ready && hydrated;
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
      mailReady: engineState.ready,
      viewReady: viewReady && ready,
      error: engineState.startupError,
    });
  }, [engineState.ready, engineState.startupError, viewReady, ready]);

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
      <div
        class="mailbox-stage"
        {...(overlayUp ? { inert: true, 'aria-hidden': 'true' } : {})}
      >
        {engineState.ready ? compose ? <StandaloneComposer /> : <MailboxView onHydrated={onHydrated} /> : null}
      </div>
      {overlayUp ? (
        <section
          class={`startup-overlay${preview ? ' is-preview' : ''}`}
          aria-label={preview ? t('Podgląd animacji Velmory', 'Velmora animation preview') : t('Uruchamianie Velmory', 'Starting Velmora')}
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
