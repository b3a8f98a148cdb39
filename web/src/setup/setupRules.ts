import { t } from '../foundation/language';

export type ServerProtocol = 'imap' | 'pop3' | 'smtp';
export type IncomingProtocol = 'imap' | 'pop3';
export type Authentication = 'password' | 'oauth2';

/** One server of an account configuration; the keys are exactly the ones the back end reads. */
export interface MailServer {
  protocol: ServerProtocol;
  hostname: string;
  port: number;
  username: string;
  authentication: Authentication;
}

export interface MailSetup {
  email: string;
  provider: string;
  source: string;
  incoming: MailServer[];
  outgoing: MailServer;
}

export interface MailServerCheck {
  reachable: boolean;
  authenticated: boolean;
  error: string | null;
}

export interface MailSetupCheck {
  incoming: MailServerCheck;
  outgoing: MailServerCheck;
}

/** Stored values (data, the same in both languages). */
export const MANUAL_SOURCE = 'Konfiguracja ręczna';
export const OWN_MAIL_PROVIDER = 'Własna poczta';

const ADDRESS = /^[^\s@]+@[a-z\d](?:[a-z\d.-]*[a-z\d])?\.[a-z\d-]+$/i;
const HOST = /^(?=.{1,253}$)[a-z\d](?:[a-z\d.-]*[a-z\d])?\.[a-z\d-]+$/i;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

export function isValidAddress(text: string): boolean {
  const address = text.trim();
  return address.length <= 254 && ADDRESS.test(address);
}

export function isValidServer(server: MailServer | undefined): boolean {
  if (!server) return false;
  return (
    HOST.test(server.hostname) &&
    Number.isInteger(server.port) &&
    server.port >= 1 &&
    server.port <= 65535 &&
    server.username.trim() !== '' &&
    server.username.length <= 254 &&
    !CONTROL.test(server.username)
  );
}

export function isValidSetup(setup: MailSetup | null | undefined): boolean {
  return (
    Boolean(setup) &&
    isValidServer(setup?.incoming[0]) &&
    isValidServer(setup?.outgoing) &&
    setup?.incoming.length === 1
  );
}

export function isManual(setup: MailSetup): boolean {
  return setup.source === MANUAL_SOURCE || setup.source === 'manual';
}

export function manualSetup(address: string): MailSetup {
  const at = address.indexOf('@');
  const domain = at >= 0 ? address.slice(at + 1) : '';
  return {
    email: address,
    provider: domain || OWN_MAIL_PROVIDER,
    source: MANUAL_SOURCE,
    incoming: [{ protocol: 'imap', hostname: '', port: 993, username: address, authentication: 'password' }],
    outgoing: { protocol: 'smtp', hostname: '', port: 465, username: address, authentication: 'password' },
  };
}

export function defaultIncoming(setup: MailSetup, protocol: IncomingProtocol): MailServer {
  return {
    protocol,
    hostname: '',
    port: protocol === 'imap' ? 993 : 995,
    username: setup.email,
    authentication: 'password',
  };
}

export function incomingOf(setup: MailSetup, protocol: IncomingProtocol): MailServer | undefined {
  return setup.incoming.find((server) => server.protocol === protocol);
}

/** The configuration reduced to the one incoming server of the chosen protocol. */
export function workingSetup(setup: MailSetup, protocol: IncomingProtocol): MailSetup {
  return { ...setup, incoming: [incomingOf(setup, protocol) ?? defaultIncoming(setup, protocol)] };
}

export function isOAuthOnly(working: MailSetup): boolean {
  return (
    working.incoming.some((server) => server.authentication === 'oauth2') ||
    working.outgoing.authentication === 'oauth2'
  );
}

/** Replaces the server of the chosen incoming protocol and keeps the others. */
export function replaceIncoming(setup: MailSetup, protocol: IncomingProtocol, server: MailServer): MailSetup {
  const present = setup.incoming.some((item) => item.protocol === protocol);
  const incoming = present
    ? setup.incoming.map((item) => (item.protocol === protocol ? server : item))
    : [...setup.incoming, server];
  return { ...setup, incoming, source: MANUAL_SOURCE };
}

export function replaceOutgoing(setup: MailSetup, server: MailServer): MailSetup {
  return { ...setup, outgoing: server, source: MANUAL_SOURCE };
}

/** The saved list after saving a configuration: one entry per address (compared without case), newest last. */
export function withSaved(list: MailSetup[], setup: MailSetup): MailSetup[] {
  const address = setup.email.toLowerCase();
  return [...list.filter((item) => item.email.toLowerCase() !== address), setup];
}

// ---- answers of the commands --------------------------------------------------

const PROTOCOLS: readonly string[] = ['imap', 'pop3', 'smtp'];
const AUTHENTICATIONS: readonly string[] = ['password', 'oauth2'];

function asRecord(value: unknown): Record<string, unknown> | undefined {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : undefined;
}

export function parseMailServer(value: unknown): MailServer | undefined {
  const record = asRecord(value);
  if (!record) return undefined;
  const { protocol, hostname, port, username, authentication } = record;
  if (typeof protocol !== 'string' || !PROTOCOLS.includes(protocol)) return undefined;
  if (typeof authentication !== 'string' || !AUTHENTICATIONS.includes(authentication)) return undefined;
  if (typeof hostname !== 'string' || typeof username !== 'string') return undefined;
  if (typeof port !== 'number' || !Number.isInteger(port) || port < 0 || port > 65535) return undefined;
  return {
    protocol: protocol as ServerProtocol,
    hostname,
    port,
    username,
    authentication: authentication as Authentication,
  };
}

/** A configuration from a command's answer, with exactly its own keys; undefined when malformed. */
export function parseMailSetup(value: unknown): MailSetup | undefined {
  const record = asRecord(value);
  if (!record) return undefined;
  const { email, provider, source, incoming, outgoing } = record;
  if (typeof email !== 'string' || typeof provider !== 'string' || typeof source !== 'string') return undefined;
  if (!Array.isArray(incoming)) return undefined;
  const servers = incoming.map(parseMailServer);
  if (servers.some((server) => !server || server.protocol === 'smtp')) return undefined;
  const out = parseMailServer(outgoing);
  if (!out || out.protocol !== 'smtp') return undefined;
  return { email, provider, source, incoming: servers as MailServer[], outgoing: out };
}

/** The saved configurations; the back end may answer the list as JSON text or as a value. */
export function parseSetupList(value: unknown): MailSetup[] | undefined {
  let list = value;
  if (typeof list === 'string') {
    try {
      list = JSON.parse(list) as unknown;
    } catch {
      return undefined;
    }
  }
  if (!Array.isArray(list)) return undefined;
  const setups = list.map(parseMailSetup);
  return setups.every((setup) => setup !== undefined) ? (setups as MailSetup[]) : undefined;
}

function parseServerCheck(value: unknown): MailServerCheck | undefined {
  const record = asRecord(value);
  if (!record) return undefined;
  const { reachable, authenticated, error } = record;
  if (typeof reachable !== 'boolean' || typeof authenticated !== 'boolean') return undefined;
  if (error !== null && error !== undefined && typeof error !== 'string') return undefined;
  return { reachable, authenticated, error: typeof error === 'string' && error !== '' ? error : null };
}

export function parseSetupCheck(value: unknown): MailSetupCheck | undefined {
  let record: unknown = value;
  if (typeof record === 'string') {
    try {
      record = JSON.parse(record) as unknown;
    } catch {
      return undefined;
    }
  }
  const fields = asRecord(record);
  const incoming = parseServerCheck(fields?.['incoming']);
  const outgoing = parseServerCheck(fields?.['outgoing']);
  return incoming && outgoing ? { incoming, outgoing } : undefined;
}

export type CardStatus = 'idle' | 'checking' | 'passed' | 'failed';

/** The result line of a server card and its mark. */
export function serverResult(
  check: MailServerCheck | undefined,
  running: boolean,
  signInTest: boolean,
): { text: string; status: CardStatus } {
  if (running) return { text: t('Sprawdzanie połączenia…', 'Checking connection…'), status: 'checking' };
  if (!check) return { text: t('Czeka na sprawdzenie', 'Waiting to check'), status: 'idle' };
  if (check.error) return { text: check.error, status: 'failed' };
  if (check.authenticated) return { text: t('Logowanie udane', 'Sign-in successful'), status: 'passed' };
  if (check.reachable) {
    return signInTest
      ? { text: t('Logowanie niepotwierdzone', 'Sign-in not confirmed'), status: 'passed' }
      : { text: t('Serwer dostępny · SSL/TLS', 'Server available · SSL/TLS'), status: 'passed' };
  }
  return { text: t('Brak połączenia', 'No connection'), status: 'passed' };
}
