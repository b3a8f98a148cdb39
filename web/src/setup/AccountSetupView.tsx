import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge/bridge';
import { useMailEngine } from '../engine/provider';
import { errorText, errorUiText } from '../foundation/errors';
import { t, type UiText } from '../foundation/language';
import { isApp } from '../foundation/runMode';
import { ArrowLeft, Check, CircleAlert, Eye, EyeOff, LoaderCircle, Server, X } from './icons';
import {
  incomingOf,
  isManual,
  isOAuthOnly,
  isValidAddress,
  isValidSetup,
  manualSetup,
  parseMailSetup,
  parseSetupCheck,
  parseSetupList,
  replaceIncoming,
  replaceOutgoing,
  serverResult,
  withSaved,
  workingSetup,
  type IncomingProtocol,
  type MailServer,
  type MailSetup,
  type MailSetupCheck,
} from './setupRules';

type BusyAction = 'discover' | 'servers' | 'login' | 'save' | 'connect';

const FOCUSABLE = 'button, input, select, textarea, [tabindex]:not([tabindex="-1"])';

const failureText = (): string =>
  t('Nie udało się wykonać operacji. Spróbuj ponownie.', 'The operation could not be completed. Try again.');

export interface AccountSetupViewProps {
  onClose: () => void;
  /** The account is connected; `saveFailure` is the text of a failed save of its configuration. */
  onConnected: (accountId: string, saveFailure?: UiText) => void;
}

/**
 * The dialog that adds a mail account: the address (discovery, manual entry
 * or a saved configuration), then the servers with their tests, saving the
 * configuration and connecting the account.
 */
export function AccountSetupView({ onClose, onConnected }: AccountSetupViewProps) {
  const engine = useMailEngine();
  const [email, setEmail] = useState('');
  const [setup, setSetup] = useState<MailSetup | null>(null);
  const [savedList, setSavedList] = useState<MailSetup[]>([]);
  const [savedListError, setSavedListError] = useState('');
  const [protocol, setProtocol] = useState<IncomingProtocol>('imap');
  const [advanced, setAdvanced] = useState(false);
  const [password, setPassword] = useState('');
  const [passwordShown, setPasswordShown] = useState(false);
  const [busy, setBusy] = useState<BusyAction | null>(null);
  const [check, setCheck] = useState<MailSetupCheck | null>(null);
  const [signInTest, setSignInTest] = useState(false);
  const [error, setError] = useState('');
  const errorLine = useRef<HTMLParagraphElement>(null);
  const [saved, setSaved] = useState(false);
  const counter = useRef(0);
  const dialog = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const addressField = useRef<HTMLInputElement>(null);
  const title = useRef<HTMLHeadingElement>(null);
  const mounted = useRef(true);

  const step = setup ? 2 : 1;
  const working = setup ? workingSetup(setup, protocol) : null;
  const valid = isValidSetup(working);
  const oauth = working ? isOAuthOnly(working) : false;
  const idle = busy === null;
  const validAddress = isValidAddress(email);

  /** Any edit: later answers of running actions are dropped and the results cleared. */
  const invalidate = (): void => {
    counter.current += 1;
    setCheck(null);
    setError('');
    setSaved(false);
    // The dropped action no longer holds the view (connecting is never dropped).
    setBusy((current) => (current === 'connect' ? current : null));
  };

  /** Starts an action; its result is applied only while no edit happened meanwhile. */
  const begin = (action: BusyAction): ((apply: () => void) => void) => {
    counter.current += 1;
    const mine = counter.current;
    setBusy(action);
    setError('');
    return (apply) => {
      if (!mounted.current || counter.current !== mine) return;
      apply();
    };
  };

  useEffect(() => {
    mounted.current = true;
    addressField.current?.focus();
    if (isApp) {
      invoke('read_mail_accounts')
        .then((answer) => {
          const list = parseSetupList(answer);
          if (!mounted.current) return;
          if (list) setSavedList(list);
          else
            setSavedListError(
              t('Nie udało się odczytać zapisanych konfiguracji.', 'Saved configurations could not be read.'),
            );
        })
        .catch(() => {
          if (mounted.current)
            setSavedListError(
              t('Nie udało się odczytać zapisanych konfiguracji.', 'Saved configurations could not be read.'),
            );
        });
    }
    return () => {
      mounted.current = false;
      counter.current += 1;
    };
  }, []);

  const firstStep = useRef(true);
  useEffect(() => {
    if (firstStep.current) {
      firstStep.current = false;
      return;
    }
    if (body.current) body.current.scrollTop = 0;
    if (step === 2) title.current?.focus();
    else addressField.current?.focus();
  }, [step]);

  const close = (): void => {
    counter.current += 1;
    setPassword('');
    onClose();
  };

  const adopt = (chosen: MailSetup): void => {
    invalidate();
    setSetup(chosen);
    setEmail(chosen.email);
    const first = chosen.incoming[0]?.protocol;
    setProtocol(first === 'pop3' ? 'pop3' : 'imap');
    setPassword('');
    setPasswordShown(false);
    setAdvanced(isManual(chosen));
  };

  const backToAddress = (): void => {
    invalidate();
    setSetup(null);
    setPassword('');
    setPasswordShown(false);
  };

  const discover = (): void => {
    if (!idle || !validAddress) return;
    if (!isApp) {
      setError(
        t(
          'Automatyczne wykrywanie działa w aplikacji desktopowej Velmora. Tutaj możesz obejrzeć ustawienia ręczne.',
          'Automatic detection is available in the Velmora desktop app. You can preview manual settings here.',
        ),
      );
      return;
    }
    const settle = begin('discover');
    invoke('discover_mail_account', { email: email.trim() })
      .then((answer) => {
        const found = parseMailSetup(answer);
        settle(() => {
          if (found) adopt(found);
          else setError(failureText());
        });
      })
      .catch((failure: unknown) => settle(() => setError(errorText(failure, failureText()))))
      .finally(() => settle(() => setBusy(null)));
  };

  const manual = (): void => {
    if (!idle || !validAddress) return;
    adopt(manualSetup(email.trim()));
    setAdvanced(true);
  };

  const runTest = (withPassword: boolean): void => {
    if (!working || !idle || !valid || !isApp) return;
    if (withPassword && (password === '' || oauth)) return;
    const settle = begin(withPassword ? 'login' : 'servers');
    const sent = withPassword ? password : null;
    invoke('test_mail_account', { setup: working, password: sent })
      .then((answer) => {
        const result = parseSetupCheck(answer);
        settle(() => {
          if (!result) {
            setError(failureText());
            return;
          }
          setCheck(result);
          setSignInTest(withPassword);
        });
      })
      .catch((failure: unknown) => settle(() => setError(errorText(failure, failureText()))))
      .finally(() =>
        settle(() => {
          // The password never outlives a sign-in test, whatever its outcome.
          if (withPassword) setPassword('');
          setBusy(null);
        }),
      );
  };

  const save = (): void => {
    if (!working || !idle || !valid || !isApp) return;
    const settle = begin('save');
    invoke('save_mail_account', { setup: working })
      .then(() =>
        settle(() => {
          setSaved(true);
          setPassword('');
          setSavedList((list) => withSaved(list, working));
        }),
      )
      .catch((failure: unknown) => settle(() => setError(errorText(failure, failureText()))))
      .finally(() => settle(() => setBusy(null)));
  };

  const canConnect = Boolean(working) && idle && valid && isApp && !oauth && protocol === 'imap' && password !== '';
  const connect = async (): Promise<void> => {
    if (!canConnect || !working) return;
    const secret = password;
    setBusy('connect');
    setError('');
    let accountId: string;
    try {
      accountId = await engine.connect(working, secret);
    } catch (failure) {
      if (!mounted.current) return;
      setError(errorText(failure, failureText()));
      // The cards show each server's real state: the same sign-in test as "Check sign-in".
      setBusy('login');
      const result = await invoke('test_mail_account', { setup: working, password: secret })
        .then(parseSetupCheck)
        .catch(() => null);
      if (!mounted.current) return;
      if (result) {
        setCheck(result);
        setSignInTest(true);
      }
      setPassword('');
      setBusy(null);
      return;
    }
    if (mounted.current) setPassword('');
    // The account is connected now: a refused save of its configuration (the
    // limit of saved configurations, for example) must not undo that.
    let saveFailure: UiText | undefined;
    try {
      await invoke('save_mail_account', { setup: working });
    } catch (failure) {
      saveFailure = errorUiText(failure, failureText);
    }
    if (mounted.current) setBusy(null);
    onConnected(accountId, saveFailure);
  };

  const editIncoming = (server: MailServer): void => {
    if (!setup) return;
    invalidate();
    setSetup(replaceIncoming(setup, protocol, server));
  };
  const editOutgoing = (server: MailServer): void => {
    if (!setup) return;
    invalidate();
    setSetup(replaceOutgoing(setup, server));
  };

  const onKeyDown = (event: KeyboardEvent): void => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
      return;
    }
    if (event.key !== 'Tab' || !dialog.current) return;
    const items = [...dialog.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
      (element) =>
        !(element as HTMLButtonElement).disabled && element.getClientRects().length > 0 && !element.closest('[hidden]'),
    );
    const usable =
      items.length > 0
        ? items
        : [...dialog.current.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
            (e) => !(e as HTMLButtonElement).disabled,
          );
    if (usable.length === 0) return;
    const index = usable.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey
      ? index <= 0
        ? usable.length - 1
        : index - 1
      : index === usable.length - 1
        ? 0
        : index + 1;
    event.preventDefault();
    usable[next]?.focus();
  };

  const protocolsOffered: IncomingProtocol[] = setup
    ? (['imap', 'pop3'] as IncomingProtocol[]).filter((item) => advanced || incomingOf(setup, item) !== undefined)
    : [];

  const titleText =
    step === 1
      ? t('Zacznij od adresu.', 'Start with your address.')
      : saved
        ? t('Ustawienia zapisane.', 'Settings saved.')
        : t('Wszystko na swoim miejscu.', 'Everything in its place.');

  // An error stands next to what it concerns and is brought into view in the scrolled dialog.
  useEffect(() => {
    if (error) errorLine.current?.scrollIntoView?.({ block: 'nearest' });
  }, [error]);
  const errorNotice = error ? (
    <p ref={errorLine} class="account-setup-error" role="alert">
      <CircleAlert size={15} aria-hidden="true" />
      {error}
    </p>
  ) : null;

  return (
    <div
      class="account-setup-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <div
        ref={dialog}
        class="account-setup"
        role="dialog"
        aria-modal="true"
        aria-labelledby="account-setup-title"
        onKeyDown={onKeyDown}
      >
        <header class="account-setup-header">
          <span class="account-setup-step">
            {step === 1 ? '01' : '02'} <span>/ 02</span>
          </span>
          <button
            type="button"
            class="sp-icon-button"
            aria-label={t('Zamknij konfigurację konta', 'Close account setup')}
            title={t('Zamknij konfigurację konta', 'Close account setup')}
            onClick={close}
          >
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        <div class="account-setup-body" ref={body}>
          <p class="account-setup-eyebrow">{t('TWÓJ E-MAIL W VELMORZE', 'YOUR EMAIL IN VELMORA')}</p>
          <h2 id="account-setup-title" ref={title} tabIndex={-1}>
            {titleText}
          </h2>
          {step === 1 ? (
            <>
              <p class="account-setup-intro">
                {t(
                  'Velmora spróbuje znaleźć ustawienia Twojej poczty.',
                  'Velmora will try to find your email settings.',
                )}
              </p>
              <form
                class="account-setup-address"
                onSubmit={(event) => {
                  event.preventDefault();
                  discover();
                }}
              >
                <label for="account-setup-email">{t('Adres e-mail', 'Email address')}</label>
                <input
                  id="account-setup-email"
                  ref={addressField}
                  type="email"
                  value={email}
                  maxLength={254}
                  placeholder="jan.kowalski@example.com"
                  autoComplete="email"
                  onInput={(event) => {
                    invalidate();
                    setEmail((event.currentTarget as HTMLInputElement).value);
                  }}
                />
                <div class="account-setup-actions">
                  <button type="submit" class="sp-button is-primary" disabled={!idle || !validAddress}>
                    {busy === 'discover' ? <LoaderCircle size={15} aria-hidden="true" class="is-spinning" /> : null}
                    {busy === 'discover'
                      ? t('Szukam ustawień…', 'Finding settings…')
                      : t('Znajdź ustawienia', 'Find settings')}
                  </button>
                  <button type="button" class="sp-button is-quiet" disabled={!idle || !validAddress} onClick={manual}>
                    {t('Wpisz serwery ręcznie', 'Enter servers manually')}
                  </button>
                </div>
              </form>
              <p class="account-setup-footnote">
                {t('Wykrywanie nie wymaga hasła.', 'Detection does not require a password.')}
              </p>
              {savedList.length > 0 ? (
                <section class="account-setup-saved">
                  <h3>{t('ZAPISANE KONFIGURACJE', 'SAVED CONFIGURATIONS')}</h3>
                  <ul>
                    {savedList.map((item) => (
                      <li key={item.email}>
                        <button type="button" disabled={!idle} onClick={() => adopt(item)}>
                          <Server size={15} aria-hidden="true" />
                          <span class="account-setup-saved-address">{item.email}</span>
                          <span class="account-setup-saved-provider">
                            {t(`${item.provider} · ustawienia serwerów`, `${item.provider} · server settings`)}
                          </span>
                        </button>
                      </li>
                    ))}
                  </ul>
                </section>
              ) : null}
              {savedListError ? <p class="account-setup-note is-error">{savedListError}</p> : null}
            </>
          ) : setup && working ? (
            <>
              <p class="account-setup-intro">
                {t(
                  'Serwery, porty i szyfrowanie. Sprawdź połączenie, zanim przejdziesz dalej.',
                  'Servers, ports and encryption. Check the connection before continuing.',
                )}
              </p>
              <div class="account-setup-identity">
                <span>
                  <strong>{setup.provider}</strong> {setup.email}
                </span>
                <button type="button" class="sp-button is-quiet" onClick={backToAddress}>
                  {t('Zmień', 'Change')}
                </button>
              </div>
              <div
                class="account-setup-protocols"
                role="radiogroup"
                aria-label={t('Protokół odbierania', 'Incoming protocol')}
              >
                {protocolsOffered.map((item) => (
                  <button
                    key={item}
                    type="button"
                    role="radio"
                    aria-checked={protocol === item}
                    value={item}
                    onClick={() => {
                      if (item === protocol) return;
                      invalidate();
                      setProtocol(item);
                    }}
                  >
                    {item === 'imap' ? 'IMAP' : 'POP'}
                    {item === 'imap' ? <span class="account-setup-badge">{t('Zalecany', 'Recommended')}</span> : null}
                  </button>
                ))}
              </div>
              <p class="account-setup-help">
                {protocol === 'imap'
                  ? t(
                      'IMAP synchronizuje foldery i stan przeczytania między urządzeniami.',
                      'IMAP synchronises folders and read status across devices.',
                    )
                  : t(
                      'POP służy do pobierania wiadomości. Ten test niczego nie pobiera ani nie usuwa.',
                      'POP is for downloading messages. This test does not download or delete mail.',
                    )}
              </p>
              <button
                type="button"
                class="sp-button is-quiet account-setup-advanced"
                aria-expanded={advanced}
                onClick={() => setAdvanced((value) => !value)}
              >
                {advanced
                  ? t('Ukryj ustawienia serwerów', 'Hide server settings')
                  : t('Zmień ustawienia serwerów', 'Change server settings')}
              </button>
              <div class="account-setup-cards">
                <ServerCard
                  heading={t('Przychodzące · ', 'Incoming · ') + (protocol === 'imap' ? 'IMAP' : 'POP')}
                  server={working.incoming[0] as MailServer}
                  advanced={advanced}
                  result={serverResult(check?.incoming, busy === 'servers' || busy === 'login', signInTest)}
                  onEdit={editIncoming}
                />
                <ServerCard
                  heading={t('Wychodzące · SMTP', 'Outgoing · SMTP')}
                  server={working.outgoing}
                  advanced={advanced}
                  result={serverResult(check?.outgoing, busy === 'servers' || busy === 'login', signInTest)}
                  onEdit={editOutgoing}
                />
              </div>
              <p class="account-setup-footnote">
                {t(
                  'Połączenia są sprawdzane z szyfrowaniem SSL/TLS.',
                  'Connections are checked using SSL/TLS encryption.',
                )}
              </p>
              <div class="account-setup-password">
                <label for="account-setup-password">
                  {t('Hasło do skrzynki', 'Mailbox password')}{' '}
                  <span class="account-setup-password-hint">
                    {t('zapisywane w systemowym magazynie haseł', 'saved in the system credential store')}
                  </span>
                </label>
                <div class="account-setup-password-field">
                  <input
                    id="account-setup-password"
                    // Shown as text on request; the value is the same field either way.
                    type={(passwordShown ? 'text' : 'password') as 'password'}
                    value={password}
                    maxLength={1024}
                    autoComplete="off"
                    disabled={oauth}
                    placeholder={
                      oauth
                        ? t('Logowanie OAuth — wkrótce', 'OAuth sign-in — coming later')
                        : t('Wpisz hasło, aby sprawdzić logowanie', 'Enter your password to test sign-in')
                    }
                    onInput={(event) => {
                      invalidate();
                      setPassword((event.currentTarget as HTMLInputElement).value);
                    }}
                    onKeyDown={(event) => {
                      if (event.key === 'Enter') {
                        event.preventDefault();
                        runTest(true);
                      }
                    }}
                  />
                  <button
                    type="button"
                    class="sp-icon-button"
                    disabled={oauth}
                    aria-label={passwordShown ? t('Ukryj hasło', 'Hide password') : t('Pokaż hasło', 'Show password')}
                    title={passwordShown ? t('Ukryj hasło', 'Hide password') : t('Pokaż hasło', 'Show password')}
                    onClick={() => setPasswordShown((value) => !value)}
                  >
                    {passwordShown ? <EyeOff size={15} aria-hidden="true" /> : <Eye size={15} aria-hidden="true" />}
                  </button>
                </div>
                <p class="account-setup-note">
                  {oauth
                    ? t(
                        'Ten dostawca wymaga logowania Google lub Microsoft. Obsługa OAuth jest w przygotowaniu.',
                        'This provider requires Google or Microsoft sign-in. OAuth support is in preparation.',
                      )
                    : t(
                        'Po połączeniu hasło trafia do systemowego magazynu haseł. Test logowania go nie zapisuje.',
                        'After connecting, your password is stored in the system credential store. A sign-in test does not save it.',
                      )}
                </p>
              </div>
              {errorNotice}
              <div class="account-setup-actions">
                <button
                  type="button"
                  class="sp-button"
                  disabled={!idle || !valid || !isApp}
                  onClick={() => runTest(false)}
                >
                  {t('Sprawdź serwery', 'Check servers')}
                </button>
                <button
                  type="button"
                  class="sp-button"
                  disabled={!idle || !valid || !isApp || password === '' || oauth}
                  onClick={() => runTest(true)}
                >
                  {t('Sprawdź logowanie', 'Check sign-in')}
                </button>
                <button type="button" class="sp-button" disabled={!idle || !valid || !isApp} onClick={save}>
                  {saved ? <Check size={15} aria-hidden="true" /> : null}
                  {saved ? t('Ustawienia zapisane', 'Settings saved') : t('Zapisz ustawienia', 'Save settings')}
                </button>
                <button
                  type="button"
                  class="sp-button is-primary"
                  disabled={!canConnect}
                  onClick={() => void connect()}
                >
                  {busy === 'connect' ? <LoaderCircle size={15} aria-hidden="true" class="is-spinning" /> : null}
                  {busy === 'connect'
                    ? t('Łączenie i pobieranie…', 'Connecting and downloading…')
                    : t('Połącz i zapamiętaj hasło', 'Connect and remember password')}
                </button>
              </div>
              {saved ? (
                <p class="account-setup-note" role="status">
                  {t(
                    'Ustawienia zapisane lokalnie. Hasło nie zostało zapisane.',
                    'Settings saved locally. Your password was not saved.',
                  )}
                </p>
              ) : null}
              <div class="account-setup-stage">
                {protocol === 'imap' ? (
                  <>
                    <strong>{t('Twoja własna poczta.', 'Your own email.')}</strong>{' '}
                    {t(
                      'Po połączeniu i pierwszym pobraniu przykładowe wiadomości i konta znikną. Twoje szkice, kontakty i ustawienia zostaną.',
                      'After connecting and the first download, sample messages and accounts are removed. Your drafts, contacts and settings are kept.',
                    )}
                  </>
                ) : (
                  <>
                    <strong>{t('Wybierz IMAP, aby połączyć skrzynkę.', 'Choose IMAP to connect your mailbox.')}</strong>{' '}
                    {t(
                      'POP jest dostępny do testów serwera. Ta wersja odbiera pocztę przez IMAP.',
                      'POP is available for server tests. This version receives mail through IMAP.',
                    )}
                  </>
                )}
              </div>
            </>
          ) : null}
          {step === 1 ? errorNotice : null}
          {!isApp ? (
            <p class="account-setup-note">
              {t(
                'Wykrywanie, testy i zapis kont działają w aplikacji desktopowej Velmora.',
                'Detection, tests and saving accounts are available in the Velmora desktop app.',
              )}
            </p>
          ) : null}
        </div>
        <footer class="account-setup-footer">
          {step === 1 ? (
            <button type="button" class="sp-button is-quiet" onClick={close}>
              {t('Później', 'Later')}
            </button>
          ) : (
            <button type="button" class="sp-button is-quiet" onClick={backToAddress}>
              <ArrowLeft size={15} aria-hidden="true" />
              {t('Wstecz', 'Back')}
            </button>
          )}
        </footer>
      </div>
    </div>
  );
}

function ServerCard({
  heading,
  server,
  advanced,
  result,
  onEdit,
}: {
  heading: string;
  server: MailServer;
  advanced: boolean;
  result: { text: string; status: 'idle' | 'checking' | 'passed' | 'failed' };
  onEdit: (server: MailServer) => void;
}) {
  const id = heading.replace(/[^a-z]/gi, '').toLowerCase();
  return (
    <section class={`account-setup-card is-${result.status}`} aria-label={heading}>
      <header>
        <h3>{heading}</h3>
        <span class="account-setup-badge">SSL/TLS</span>
      </header>
      {advanced ? (
        <div class="account-setup-fields">
          <label>
            <span>{t('Serwer', 'Server')}</span>
            <input
              id={`${id}-host`}
              type="text"
              value={server.hostname}
              autoComplete="off"
              spellcheck={false}
              onInput={(event) =>
                onEdit({ ...server, hostname: (event.currentTarget as HTMLInputElement).value.trim() })
              }
            />
          </label>
          <label>
            <span>{t('Port', 'Port')}</span>
            <input
              type="number"
              min={1}
              max={65535}
              value={Number.isFinite(server.port) ? server.port : ''}
              onInput={(event) => {
                const text = (event.currentTarget as HTMLInputElement).value;
                onEdit({ ...server, port: text === '' ? 0 : Number(text) });
              }}
            />
          </label>
          <label>
            <span>{t('Nazwa użytkownika', 'User name')}</span>
            <input
              type="text"
              value={server.username}
              autoComplete="off"
              spellcheck={false}
              onInput={(event) => onEdit({ ...server, username: (event.currentTarget as HTMLInputElement).value })}
            />
          </label>
        </div>
      ) : (
        <dl class="account-setup-summary">
          <dt>{t('Serwer', 'Server')}</dt>
          <dd>
            {server.hostname || t('Nie ustawiono', 'Not set')}:{server.port}
          </dd>
          <dt>{t('Nazwa użytkownika', 'User name')}</dt>
          <dd>{server.username}</dd>
        </dl>
      )}
      <p class="account-setup-result">{result.text}</p>
    </section>
  );
}
