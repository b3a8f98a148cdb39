import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, shell } from './support/fakeNative';
import { flush, button as findButton, click } from './support/dom';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { MailEngineClient } = await import('../src/engine/client');
const { MailEngineProvider } = await import('../src/engine/provider');
const { AccountSetupView } = await import('../src/setup/AccountSetupView');
const rules = await import('../src/setup/setupRules');
const { shown } = await import('../src/foundation/language');

const server = (protocol: string, hostname: string, port: number) => ({
  protocol,
  hostname,
  port,
  username: 'jan@example.com',
  authentication: 'password',
});
const discovered = {
  email: 'jan@example.com',
  provider: 'Example',
  source: 'autoconfig',
  incoming: [server('imap', 'imap.example.com', 993), server('pop3', 'pop.example.com', 995)],
  outgoing: server('smtp', 'smtp.example.com', 465),
};

let root: HTMLElement;
let connected: Array<[string, string | undefined]>;
let closed: number;

async function mount(): Promise<void> {
  const client = new MailEngineClient({ app: true });
  await act(async () => {
    render(
      <MailEngineProvider client={client}>
        <AccountSetupView
          onClose={() => (closed += 1)}
          onConnected={(id, failure) => connected.push([id, failure === undefined ? undefined : shown(failure)])}
        />
      </MailEngineProvider>,
      root,
    );
  });
  await flush();
}

const button = (label: string, scope: ParentNode = root): HTMLButtonElement => findButton(scope, label);

async function type(selector: string, value: string): Promise<void> {
  const input = root.querySelector<HTMLInputElement>(selector);
  if (!input) throw new Error(`no field ${selector}`);
  await act(async () => {
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await flush();
}

const password = (): HTMLInputElement => root.querySelector<HTMLInputElement>('#account-setup-password')!;
const title = (): string => root.querySelector('#account-setup-title')?.textContent ?? '';

async function discover(): Promise<void> {
  shell.on('discover_mail_account', () => discovered);
  await type('#account-setup-email', 'jan@example.com');
  await click(button('Find settings'));
}

beforeEach(() => {
  shell.reset();
  shell.on('read_real_mail', () => ({ accounts: [], messages: [] }));
  shell.on('read_mail_accounts', () => []);
  connected = [];
  closed = 0;
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root') as HTMLElement;
});

afterEach(async () => {
  await act(async () => {
    render(null, root);
  });
});

describe('setup rules', () => {
  it('accepts addresses and servers by their patterns', () => {
    expect(rules.isValidAddress(' jan@example.com ')).toBe(true);
    expect(rules.isValidAddress(`${'a'.repeat(243)}@example.com`)).toBe(false);
    expect(rules.isValidAddress('jan@localhost')).toBe(false);
    const valid = rules.manualSetup('jan@example.com').outgoing;
    expect(rules.isValidServer({ ...valid, hostname: 'smtp.example.com' })).toBe(true);
    expect(rules.isValidServer({ ...valid, hostname: 'smtp.example.com', port: 0 })).toBe(false);
    expect(rules.isValidServer({ ...valid, hostname: 'smtp.example.com', username: 'a\u007f' })).toBe(false);
    expect(rules.manualSetup('nobody').provider).toBe('Własna poczta');
  });
});

describe('step 1', () => {
  it('refuses an address of 255 characters before any command', async () => {
    await mount();
    await type('#account-setup-email', `${'a'.repeat(243)}@example.com`);
    expect(button('Find settings').disabled).toBe(true);
    expect(button('Enter servers manually').disabled).toBe(true);
    expect(shell.callsOf('discover_mail_account')).toEqual([]);
  });

  it('drops a discovery answer that arrives after the address was edited', async () => {
    const answer = deferred();
    shell.on('discover_mail_account', () => answer.promise);
    await mount();
    await type('#account-setup-email', 'jan@example.com');
    await click(button('Find settings'));
    expect(button('Finding settings…').disabled).toBe(true);
    await type('#account-setup-email', 'jana@example.com');
    await act(async () => answer.resolve(discovered));
    await flush();
    expect(title()).toBe('Start with your address.');
    expect(button('Find settings').disabled).toBe(false);
  });
});

describe('step 2', () => {
  it('keeps the POP server after the IMAP server is edited, and uses it for POP', async () => {
    shell.on('save_mail_account', () => null);
    await mount();
    await discover();
    expect(title()).toBe('Everything in its place.');
    await click(button('Change server settings'));
    await type('.account-setup-card input[type="text"]', 'mail.example.com');
    await click(root.querySelector('.account-setup-protocols [value="pop3"]')!);
    await click(button('Save settings'));
    expect(shell.callsOf('save_mail_account')).toEqual([
      { setup: { ...discovered, source: 'Konfiguracja ręczna', incoming: [discovered.incoming[1]] } },
    ]);
    await click(root.querySelector('.account-setup-protocols [value="imap"]')!);
    expect((root.querySelector('.account-setup-card input[type="text"]') as HTMLInputElement).value).toBe(
      'mail.example.com',
    );
  });

  it('with POP: connecting is disabled, both tests and saving work', async () => {
    shell.on('test_mail_account', () => ({
      incoming: { reachable: true, authenticated: false, error: null },
      outgoing: { reachable: false, authenticated: false, error: 'Cannot resolve the server in DNS.' },
    }));
    shell.on('save_mail_account', () => null);
    await mount();
    await discover();
    await click(root.querySelector('.account-setup-protocols [value="pop3"]')!);
    await type('#account-setup-password', 'secret');
    expect(button('Connect and remember password').disabled).toBe(true);
    await click(button('Check servers'));
    expect(shell.callsOf('test_mail_account')[0]).toMatchObject({
      password: null,
      setup: { incoming: [discovered.incoming[1]] },
    });
    const results = [...root.querySelectorAll('.account-setup-result')].map((line) => line.textContent);
    expect(results).toEqual(['Server available · SSL/TLS', 'Cannot resolve the server in DNS.']);
    await type('#account-setup-password', 'secret');
    await click(button('Check sign-in'));
    expect(shell.callsOf('test_mail_account')[1]).toMatchObject({ password: 'secret' });
    expect(button('Save settings').disabled).toBe(false);
  });

  it('clears the password after a failed sign-in test', async () => {
    shell.on('test_mail_account', () => {
      throw 'Check the password. It must not contain line breaks.';
    });
    await mount();
    await discover();
    await type('#account-setup-password', 'secret');
    await click(button('Check sign-in'));
    expect(password().value).toBe('');
    expect(root.querySelector('.account-setup-error')?.textContent).toBe(
      'Check the password. It must not contain line breaks.',
    );
  });

  it('keeps one saved entry when the same address is saved twice', async () => {
    shell.on('save_mail_account', () => null);
    await mount();
    await discover();
    await click(button('Save settings'));
    expect(title()).toBe('Settings saved.');
    expect(root.textContent).toContain('Settings saved locally. Your password was not saved.');
    await click(button('Settings saved'));
    await click(button('Back'));
    expect(root.querySelectorAll('.account-setup-saved li')).toHaveLength(1);
  });
});

describe('connecting', () => {
  beforeEach(() => {
    shell.on('sync_real_mail', () => ({ warnings: [], folders: [] }));
  });

  it('finishes the connection when saving the configuration fails, and reports the save failure', async () => {
    shell.on('connect_real_account', () => 'live:new');
    shell.on('save_mail_account', () => {
      throw 'You can save up to 20 account configurations.';
    });
    await mount();
    await discover();
    await type('#account-setup-password', 'secret');
    await click(button('Connect and remember password'));
    expect(shell.callsOf('connect_real_account')).toEqual([
      { setup: { ...discovered, incoming: [discovered.incoming[0]] }, password: 'secret' },
    ]);
    expect(connected).toEqual([['live:new', 'You can save up to 20 account configurations.']]);
    expect(password().value).toBe('');
  });

  it('shows a refused connection next to the password, with each server card in its real state, and stays open', async () => {
    shell.on('connect_real_account', () => {
      throw 'SMTP rejected sign-in or the connection. The account has not been connected.';
    });
    shell.on('test_mail_account', () => ({
      incoming: { reachable: true, authenticated: true, error: null },
      outgoing: { reachable: true, authenticated: false, error: 'The server refused the sign-in.' },
    }));
    shell.on('save_mail_account', () => null);
    await mount();
    await discover();
    await type('#account-setup-password', 'secret');
    await click(button('Connect and remember password'));
    expect(connected).toEqual([]);
    expect(shell.callsOf('save_mail_account')).toEqual([]);
    const error = root.querySelector('.account-setup-error');
    expect(error?.textContent).toBe('SMTP rejected sign-in or the connection. The account has not been connected.');
    expect(error?.previousElementSibling?.classList.contains('account-setup-password')).toBe(true);
    // The cards no longer say "Waiting to check": the same password was tried on each server.
    expect(shell.callsOf('test_mail_account')).toEqual([
      { setup: { ...discovered, incoming: [discovered.incoming[0]] }, password: 'secret' },
    ]);
    const results = [...root.querySelectorAll('.account-setup-result')].map((line) => line.textContent);
    expect(results).toEqual(['Sign-in successful', 'The server refused the sign-in.']);
    expect(password().value).toBe('');
  });

  it('offers neither sign-in nor connection for an OAuth-only provider', async () => {
    shell.on('discover_mail_account', () => ({
      ...discovered,
      incoming: [{ ...discovered.incoming[0], authentication: 'oauth2' }],
    }));
    await mount();
    await type('#account-setup-email', 'jan@example.com');
    await click(button('Find settings'));
    expect(password().disabled).toBe(true);
    expect(password().placeholder).toBe('OAuth sign-in — coming later');
    expect(button('Check sign-in').disabled).toBe(true);
    expect(button('Connect and remember password').disabled).toBe(true);
  });

  it('closes on Escape', async () => {
    await mount();
    await act(async () => {
      root
        .querySelector('#account-setup-email')!
        .dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(closed).toBe(1);
  });
});
