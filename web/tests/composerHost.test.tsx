import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { settle, shell } from './support/fakeNative';
import { rootPerTest } from './support/domRoot';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { MailEngineClient } = await import('../src/engine/client');
const { MailEngineProvider } = await import('../src/engine/provider');
const { ContactsProvider } = await import('../src/contacts/ContactsProvider');
const { ContactsStore } = await import('../src/contacts/contactsStore');
const { ComposerController, ComposerProvider } = await import('../src/composer/controller');
const { mailboxComposerProps } = await import('../src/composer/mailboxBinding');
const { MailboxView } = await import('../src/mailbox/MailboxView');

type Mail = { [key: string]: unknown; id: string };

let root: HTMLElement;

async function flush(): Promise<void> {
  await act(async () => {
    await settle(60);
  });
}

async function mountMailbox() {
  const drafts: Mail[] = [];
  shell.on('read_real_mail', () => ({ accounts: [{ id: 'live:a', email: 'me@example.com' }], messages: [] }));
  shell.on('read_state', () => ({ messages: [] }));
  shell.on('save_state', () => null);
  shell.on('take_tray_navigation', () => null);
  shell.on('read_contacts', () => []);
  shell.on('read_message_submission', () => ({
    state: 'none',
    active: false,
    draftStored: false,
    matchesContent: null,
  }));
  shell.on('save_real_draft', (args) => {
    drafts.push(args['mail'] as Mail);
    return null;
  });
  shell.on('send_real_message', (args) => ({ ...(args['mail'] as Mail), folder: 'sent' }));
  shell.on('edit_real_messages', () => null);
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
  const client = new MailEngineClient({ app: true });
  const controller = new ComposerController();
  const props = mailboxComposerProps(controller);
  await act(async () => {
    render(
      <MailEngineProvider client={client}>
        <ContactsProvider store={new ContactsStore({ app: true })}>
          <ComposerProvider controller={controller}>
            <MailboxView onHydrated={() => undefined} {...props} />
          </ComposerProvider>
        </ContactsProvider>
      </MailEngineProvider>,
      root,
    );
  });
  await flush();
  return { controller, props, drafts };
}

const composer = () => root.querySelector('.sp-compose-dialog');

async function typeInto(element: HTMLInputElement | HTMLTextAreaElement, value: string): Promise<void> {
  await act(async () => {
    element.value = value;
    element.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

const currentRoot = rootPerTest();
beforeEach(() => {
  root = currentRoot();
});

describe('the main window’s composer', () => {
  it('opens a new message from the sidebar, sends it and shows the notice', async () => {
    await mountMailbox();
    await act(async () => (root.querySelector('.sp-new-message') as HTMLElement).click());
    await flush();
    expect(composer()?.tagName).toBe('DIALOG');
    await typeInto(root.querySelector('input[name="to"]') as HTMLInputElement, 'ann@example.com');
    await typeInto(root.querySelector('.sp-compose-body') as HTMLTextAreaElement, 'Plan for today');
    await act(async () => (root.querySelector('.sp-compose-send') as HTMLElement).click());
    await flush();
    expect(composer()).toBeNull();
    expect(root.querySelector('.toast-text')?.textContent).toBe('Message sent');
  });

  it('renders a reply into the reader’s host and closes it after the handle saved it', async () => {
    const { props, drafts, controller } = await mountMailbox();
    const host = document.createElement('div');
    root.append(host);
    let closed = 0;
    const handle = props.onReply({
      kind: 'reply',
      message: {
        id: 'remote:1',
        account: 'live:a',
        sender: 'Anna',
        email: 'anna@example.com',
        subject: 'Plan',
        body: ['Original'],
      },
      quote: '',
      host,
      close: () => (closed += 1),
    });
    await flush();
    expect(host.querySelector('.sp-e4-inline h2')?.textContent).toBe('Reply');
    expect((host.querySelector('input[name="to"]') as HTMLInputElement).value).toBe('anna@example.com, ');
    expect(
      props.onReply({ kind: 'forward', message: { id: 'x' }, quote: '', host, close: () => undefined }),
    ).toBeUndefined();
    await typeInto(host.querySelector('.sp-compose-body') as HTMLTextAreaElement, 'Sounds good');
    // Expanded into the dialog, the reply goes on in its text, not in the filled To field.
    await act(async () => (host.querySelector('button[aria-label="Expand composer"]') as HTMLElement).click());
    await flush();
    expect(composer()?.tagName).toBe('DIALOG');
    expect(document.activeElement).toBe(composer()?.querySelector('.sp-compose-body'));
    await act(async () =>
      (composer()?.querySelector('button[aria-label="Edit beside message"]') as HTMLElement).click(),
    );
    await flush();
    expect(host.querySelector('.sp-e4-inline .sp-compose-body')).not.toBeNull();
    let saved = false;
    await act(async () => {
      saved = (await handle?.save()) ?? false;
    });
    await flush();
    expect(saved).toBe(true);
    expect(drafts.at(-1)).toMatchObject({
      subject: 'Re: Plan',
      body: [expect.stringMatching(/^Sounds good\n\n-------- Original Message --------/)],
    });
    expect(controller.current()).toBeNull();
    expect(closed).toBe(1);
    expect(host.querySelector('.sp-e4-inline')).toBeNull();
  });

  it('closes a reply the user never changed without storing a draft', async () => {
    const { props, drafts, controller } = await mountMailbox();
    const host = document.createElement('div');
    root.append(host);
    let closed = 0;
    const message = { id: 'remote:2', account: 'live:a', sender: 'Anna', email: 'anna@example.com', subject: 'Plan' };
    const closeReply = async (typed: string): Promise<boolean> => {
      const handle = props.onReply({
        kind: 'reply',
        message: { ...message, body: ['Original'] },
        quote: '',
        host,
        close: () => (closed += 1),
      });
      await flush();
      if (typed) await typeInto(host.querySelector('.sp-compose-body') as HTMLTextAreaElement, typed);
      let saved = false;
      await act(async () => {
        saved = (await handle?.save()) ?? false;
      });
      await flush();
      return saved;
    };
    expect(await closeReply('')).toBe(true);
    expect({ closed, drafts: drafts.length, open: controller.current() }).toEqual({ closed: 1, drafts: 0, open: null });
    // Once the user typed, the same close keeps the reply as a draft.
    expect(await closeReply('Yes')).toBe(true);
    expect({ closed, drafts: drafts.length }).toEqual({ closed: 2, drafts: 1 });
  });
});
