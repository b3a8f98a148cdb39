import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge/bridge';
import { CloseButton } from '../components/CloseButton';
import { cycleFocus } from '../components/focusCycle';
import { APP_VERSION } from '../foundation/appInfo';
import { t } from '../foundation/language';
import { isApp } from '../foundation/runMode';
import maker from './maker.json';
import { seasonName, seasonOf } from './season';
import { SeasonTree } from './SeasonTree';
import './about.css';

/** The time for the season, moved on every minute. */
function useMinuteClock(): Date {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), 60_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

/** The modal panel that names the product, its version and its maker. */
export function AboutPanel({ onClose, onSupport }: { onClose: () => void; onSupport: (email: string) => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  const [opening, setOpening] = useState(false);
  const openingRef = useRef(false);
  const [linkError, setLinkError] = useState(false);
  const live = useRef(true);
  const season = seasonOf(useMinuteClock());
  const name = seasonName(season);

  useLayoutEffect(() => {
    const element = dialog.current;
    const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (element && !element.open) {
      try {
        element.showModal();
      } catch {
        element.setAttribute('open', '');
      }
    }
    closeButton.current?.focus();
    return () => {
      live.current = false;
      if (element?.open && typeof element.close === 'function') element.close();
      if (returnTo?.isConnected) returnTo.focus();
    };
  }, []);

  const openWebsite = (): void => {
    if (openingRef.current) return;
    setLinkError(false);
    if (!isApp) {
      window.open(maker.website, '_blank', 'noopener,noreferrer');
      return;
    }
    openingRef.current = true;
    setOpening(true);
    invoke('open_mail_link', { url: maker.website })
      .catch(() => {
        if (live.current) setLinkError(true);
      })
      .finally(() => {
        openingRef.current = false;
        if (live.current) setOpening(false);
      });
  };

  return (
    <div class="about-velmora-backdrop">
      <dialog
        ref={dialog}
        class="sp-dialog sp-about-dialog"
        aria-labelledby="sp-about-company"
        onCancel={(event) => {
          event.preventDefault();
          onClose();
        }}
        onKeyDown={(event) => {
          // Key presses stay inside the panel.
          event.stopPropagation();
          if (event.key === 'Escape') {
            event.preventDefault();
            onClose();
          } else if (dialog.current) cycleFocus(event, dialog.current);
        }}
        onMouseDown={(event) => {
          if (event.target === event.currentTarget) onClose();
        }}
      >
        <div class="sp-about-body">
          <header class="sp-about-heading">
            <h2>{t('O programie', 'About')}</h2>
            <CloseButton
              buttonRef={closeButton}
              class="sp-icon-button sp-about-close"
              label={t('Zamknij okno O Velmorze', 'Close About Velmora')}
              onClick={onClose}
            />
          </header>
          <div class="sp-about-maker">
            <img src={maker.symbol} width={maker.symbolWidth} height={maker.symbolHeight} alt="" />
            <h3 id="sp-about-company">{maker.shortName}</h3>
          </div>
          <hr />
          <figure class="sp-about-tree">
            <SeasonTree season={season} label={`${t('Drzewo — ', 'Tree — ')}${name}`} />
            <figcaption>{name}</figcaption>
          </figure>
          <div class="sp-about-product">
            <strong>Velmora</strong>
            <span>
              {t('Wersja', 'Version')} <span class="sp-about-version">{APP_VERSION}</span>
            </span>
            <span class="sp-about-line">Orrisfield Tessaret™</span>
          </div>
          <div class="sp-about-actions">
            <button type="button" class="sp-button" disabled={opening} onClick={openWebsite}>
              {maker.websiteLabel}
            </button>
            <button type="button" class="sp-button" onClick={() => onSupport(maker.supportEmail)}>
              {maker.supportEmail}
            </button>
          </div>
          {linkError ? (
            <p class="sp-settings-error" role="alert">
              {t('Nie udało się otworzyć strony. Spróbuj ponownie.', 'Could not open the website. Try again.')}
            </p>
          ) : null}
          <details class="sp-about-company">
            <summary>{t('Dane firmy', 'Company details')}</summary>
            <dl>
              <dt>{t('Nazwa prawna', 'Legal name')}</dt>
              <dd>{maker.legalName}</dd>
              <dt>NIP</dt>
              <dd>{maker.nip || '—'}</dd>
              <dt>REGON</dt>
              <dd>{maker.regon || '—'}</dd>
            </dl>
          </details>
        </div>
      </dialog>
    </div>
  );
}
