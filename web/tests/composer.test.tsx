import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { deferred, settle, shell } from './support/fakeNative';
import { rootPerTest } from './support/domRoot';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { MailEngineClient } = await import('../src/engine/client');
const { MailEngineProvider } = await import('../src/engine/provider');
const { ContactsProvider } = await import('../src/contacts/ContactsProvider');
const { ContactsStore } = await import('../src/contacts/contactsStore');
const { Composer, AUTOSAVE_DELAY_MS } = await import('../src/composer/Composer');
const { RecoveryGate } = await import('../src/composer/RecoveryGate');
const { StandaloneComposer } = await import('../src/composer/StandaloneComposer');
const { storeReference, listReferences } = await import('../src/composer/composeSlot');
const { buildReplyDraft } = await import('../src/composer/composeRules');
const { LanguageRoot } = await import('../src/foundation/LanguageRoot');
const { bothWays, expectSwitched } = await import('./support/language');
type ComposerProps = import('../src/composer/Composer').ComposerProps;
type Mail = { [key: string]: unknown; id: string };

interface Backend {
  accounts: Array<{ id: string; email: string }>;
  messages: Mail[];
  contacts: unknown[];
  drafts: Mail[];
  sends: Mail[];
  recoveries: Map<string, Mail>;
  submission: unknown;
}

let root: HTMLElement;

function serve(initial: Partial<Backend> = {}): Backend {
  const backend: Backend = {
    accounts: [{ id: 'live:a', email: 'me@example.com' }],
    messages: [],
    contacts: [],
    drafts: [],
    sends: [],
    recoveries: new Map(),
    submission: { state: 'none', active: false, draftStored: false, matchesContent: null },
    ...initial,
  };
  shell.on('read_real_mail', () => ({ accounts: backend.accounts, messages: backend.messages }));
  shell.on('save_real_draft', (args) => {
    backend.drafts.push(args['mail'] as Mail);
    return null;
  });
  shell.on('send_real_message', (args) => {
    const mail = args['mail'] as Mail;
    backend.sends.push(mail);
    return { ...mail, folder: 'sent', outgoingMessageId: '<quon-x@example.com>' };
  });
  shell.on('read_message_submission', () => backend.submission);
  shell.on('save_message_recovery', (args) => {
    backend.recoveries.set(args['id'] as string, args['mail'] as Mail);
    return null;
  });
  shell.on('read_message_recovery', (args) => backend.recoveries.get(args['id'] as string) ?? null);
  shell.on('read_contacts', () => backend.contacts);
  shell.on('save_contacts', (args) => {
    backend.contacts = args['contacts'] as unknown[];
    return { schemaVersion: 1, status: 'saved', contacts: backend.contacts };
  });
  return backend;
}

async function flush(rounds = 40): Promise<void> {
  await act(async () => {
    await settle(rounds);
  });
}

async function mount(props: Partial<ComposerProps> = {}) {
  const client = new MailEngineClient({ app: true });
  client.start();
  const store = new ContactsStore({ app: true });
  await flush();
  const calls = { closed: 0, sent: [] as unknown[], drafts: [] as unknown[], discarded: [] as string[] };
  // Under the root every page has, so that a language switch draws the composer again.
  const view = (extra: Partial<ComposerProps> = {}) => (
    <LanguageRoot>
      {() => (
        <MailEngineProvider client={client}>
          <ContactsProvider store={store}>
            <Composer
              onClose={() => {
                calls.closed += 1;
              }}
              onSend={(record) => {
                calls.sent.push(record);
              }}
              onDraft={async (record) => {
                calls.drafts.push(record);
                await client.saveDraft(record);
              }}
              onDiscard={(id) => {
                calls.discarded.push(id);
              }}
              {...props}
              {...extra}
            />
          </ContactsProvider>
        </MailEngineProvider>
      )}
    </LanguageRoot>
  );
  await act(async () => {
    render(view(), root);
  });
  await flush();
  return {
    client,
    store,
    calls,
    rerender: async (extra: Partial<ComposerProps>) => act(async () => render(view(extra), root)),
  };
}

const $ = <T extends Element = HTMLElement>(selector: string): T => {
  const found = root.querySelector<T>(selector);
  if (!found) throw new Error(`no ${selector}`);
  return found;
};

function byLabel<T extends HTMLElement = HTMLElement>(label: string): T {
  const found = [...root.querySelectorAll<HTMLElement>('[aria-label], button')].find(
    (item) =>
      item.getAttribute('aria-label') === label || (item.tagName === 'BUTTON' && item.textContent?.trim() === label),
  );
  if (!found) throw new Error(`no element ${label}`);
  return found as T;
}

async function type(element: HTMLInputElement | HTMLTextAreaElement, value: string): Promise<void> {
  await act(async () => {
    element.value = value;
    element.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function click(element: HTMLElement): Promise<void> {
  await act(async () => {
    element.click();
  });
  await flush();
}

/** The compose window's page, its engine client ready; a page rendered before is gone, as in another window. */
async function mountStandalone(): Promise<void> {
  const client = new MailEngineClient({ app: true });
  await act(async () => {
    render(null, root);
    render(
      <MailEngineProvider client={client}>
        <StandaloneComposer />
      </MailEngineProvider>,
      root,
    );
  });
  await flush(80);
}

const body = () => $<HTMLTextAreaElement>('.sp-compose-body');
const toField = () => $<HTMLInputElement>('input[name="to"]');
const status = () => $('.sp-compose-status').textContent;
const errorLine = () => root.querySelector('.sp-compose-error')?.textContent ?? '';
const sendButton = () => $<HTMLButtonElement>('.sp-compose-send');

const currentRoot = rootPerTest();
beforeEach(() => {
  root = currentRoot();
});

describe('autosave', () => {
  it('saves one draft 800 ms after typing stops; typing again postpones it', async () => {
    const backend = serve();
    await mount();
    vi.useFakeTimers();
    await type(body(), 'Hel');
    expect(status()).toBe('Unsaved changes');
    await act(async () => {
      vi.advanceTimersByTime(AUTOSAVE_DELAY_MS - 100);
    });
    await type(body(), 'Hello');
    await act(async () => {
      vi.advanceTimersByTime(AUTOSAVE_DELAY_MS - 1);
    });
    expect(backend.drafts).toHaveLength(0);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    await flush();
    expect(backend.drafts).toHaveLength(1);
    expect(backend.drafts[0]).toMatchObject({ account: 'live:a', folder: 'drafts', body: ['Hello'] });
    expect(status()).toBe('Draft saved');
    expect(JSON.parse(localStorage.getItem('quon-compose') ?? 'null')).toEqual({
      id: backend.drafts[0]?.id,
      accountId: 'live:a',
    });
  });
  it('saves the typed text after an attachment run is cancelled', async () => {
    const backend = serve();
    await mount();
    vi.useFakeTimers();
    await type(body(), 'Typed before the files');
    const input = root.querySelector<HTMLInputElement>('input[type="file"]:not([accept])') as HTMLInputElement;
    Object.defineProperty(input, 'files', {
      value: [new File(['x'], 'a.txt', { type: 'text/plain' })],
      configurable: true,
    });
    await act(async () => {
      input.dispatchEvent(new Event('change'));
    });
    await act(async () => {
      $('.sp-compose-progress button').click();
    });
    expect(root.querySelector('.sp-compose-progress')).toBeNull();
    await act(async () => {
      vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    });
    await flush();
    expect(backend.drafts).toHaveLength(1);
    expect(backend.drafts[0]).toMatchObject({ body: ['Typed before the files'], attachments: [] });
    expect(status()).toBe('Draft saved');
  });
});

describe('discarding and closing', () => {
  it('waits for the draft save in flight, then removes the saved draft and closes', async () => {
    const backend = serve();
    const saving = deferred<unknown>();
    shell.on('save_real_draft', (args) => {
      backend.drafts.push(args['mail'] as Mail);
      return saving.promise;
    });
    const removed: string[] = [];
    shell.on('edit_real_messages', (args) => {
      removed.push(...(args['removed'] as string[]));
      return null;
    });
    const engine: { client: InstanceType<typeof MailEngineClient> | null } = { client: null };
    const { calls, client } = await mount({
      onDiscard: async (id) => {
        await engine.client?.updateMessages((messages) => messages.filter((message) => message.id !== id));
      },
    });
    engine.client = client;
    vi.useFakeTimers();
    await type(body(), 'Never mind');
    await act(async () => {
      vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    });
    vi.useRealTimers();
    expect(backend.drafts).toHaveLength(1);
    await click(byLabel('Discard message'));
    await click(byLabel('Discard draft'));
    // The new message is not listed until its save answers: removing it now would remove nothing.
    expect(calls.closed).toBe(0);
    expect(removed).toEqual([]);
    saving.resolve(null);
    await flush();
    expect(removed).toEqual([backend.drafts[0]?.id]);
    expect(client.getState().messages).toEqual([]);
    expect(calls.closed).toBe(1);
    expect(localStorage.getItem('quon-compose')).toBeNull();
  });

  it('stays open as it was when the file chooser is dismissed', async () => {
    const backend = serve();
    const { calls } = await mount();
    await type(body(), 'Before the chooser');
    const input = root.querySelector<HTMLInputElement>('input[type="file"]:not([accept])') as HTMLInputElement;
    const opened = vi.spyOn(input, 'click').mockImplementation(() => undefined);
    await click(byLabel('Add files'));
    // What the web view sends when Cancel or Escape dismisses the system chooser.
    await act(async () => {
      input.dispatchEvent(new Event('cancel', { bubbles: true }));
    });
    await flush();
    expect(calls.closed).toBe(0);
    expect(root.querySelector('dialog.sp-compose-dialog')).not.toBeNull();
    expect(body().value).toBe('Before the chooser');
    expect(backend.drafts).toHaveLength(0);
    // The chooser can be opened again.
    await click(byLabel('Add files'));
    expect(opened).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['an unfinished address in To', 'jan@exa', ['Do: jan@exa', 'jan@exa']],
    ['an address and an unfinished one', 'ann@example.com, jan@', ['Do: ann@example.com, jan@', 'jan@']],
    ['nothing typed', '', null],
    ['only spaces', '   ', null],
  ])('Escape with %s saves what was typed, or nothing', async (_case, to, expected) => {
    const backend = serve();
    const { calls } = await mount();
    if (to !== '') await type(toField(), to);
    await act(async () => {
      toField().dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    });
    await flush();
    expect(calls.closed).toBe(1);
    if (expected === null) {
      expect(backend.drafts).toHaveLength(0);
      return;
    }
    expect(backend.drafts).toHaveLength(1);
    const [sender, query] = expected;
    expect(backend.drafts[0]).toMatchObject({ sender, recipientQuery: query, folder: 'drafts' });
  });
});

describe('greetings and closings', () => {
  it('writes the chosen lines into the body and works the closing menu from the keyboard', async () => {
    serve();
    const { calls } = await mount();
    await type(body(), 'Plan');
    await click(byLabel('Hi'));
    expect(body().value).toBe('Hi,\n\nPlan\n\nBest regards,');
    expect(root.textContent).toContain('Closing matched to the greeting');
    const trigger = byLabel<HTMLButtonElement>('Choose a closing: Best regards');
    const key = async (target: Element, name: string) =>
      act(async () => {
        target.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
      });
    // Escape closes a menu opened by a click, and only the menu.
    await click(trigger);
    await key(trigger, 'Escape');
    expect(root.querySelector('[role="menu"]')).toBeNull();
    expect(calls.closed).toBe(0);
    await key(trigger, 'ArrowDown');
    expect(document.activeElement?.textContent).toBe('Best regards');
    await key(document.activeElement as Element, 'ArrowUp');
    expect(document.activeElement?.textContent).toBe('No closing');
    await key(document.activeElement as Element, 'Home');
    await key(document.activeElement as Element, 'ArrowDown');
    await click(document.activeElement as HTMLElement);
    expect(body().value).toBe('Hi,\n\nPlan\n\nKind regards,');
    expect(root.textContent).toContain('Your choice of closing');
    await click(byLabel('Remove greeting'));
    expect(body().value).toBe('Plan\n\nKind regards,');
  });
});

describe('contacts picker', () => {
  it('gives the focus back to its button when it closes, so that Escape reaches the composer again', async () => {
    serve({
      contacts: [
        { id: 'c1', name: 'Ann', email: 'ann@example.com', company: '', favorite: false, uses: 0, lastUsed: 0 },
      ],
    });
    const { calls } = await mount();
    const opener = byLabel<HTMLButtonElement>('Choose contacts for To');
    await act(async () => {
      opener.focus();
    });
    await click(opener);
    await flush();
    const picker = root.querySelector('.sp-contacts-panel') ?? document.querySelector('.sp-contacts-panel');
    expect(picker).not.toBeNull();
    const escape = async (target: Element) =>
      act(async () => {
        target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
      });
    await escape(document.activeElement as Element);
    await flush();
    expect(document.querySelector('.sp-contacts-panel')).toBeNull();
    expect(document.activeElement).toBe(opener);
    expect(calls.closed).toBe(0);
    await escape(document.activeElement as Element);
    await flush();
    expect(calls.closed).toBe(1);
  });
});

describe('without a connected account', () => {
  it('keeps text, attachments and recipients in the compose slot across a restart and cannot send', async () => {
    const backend = serve({ accounts: [] });
    await mount();
    await type(toField(), 'a@example.com; b@example.com');
    await act(async () => {
      toField().focus();
      toField().blur();
    });
    await type(body(), 'Kept text');
    const file = new File([new Uint8Array(2_000_000)], 'photo.png', { type: 'image/png' });
    const input = root.querySelector<HTMLInputElement>('input[type="file"]:not([accept])') as HTMLInputElement;
    Object.defineProperty(input, 'files', { value: [file], configurable: true });
    await act(async () => {
      input.dispatchEvent(new Event('change'));
    });
    await vi.waitFor(() => expect(root.querySelectorAll('.sp-attachment-card')).toHaveLength(1));
    expect(sendButton().disabled).toBe(true);
    expect(root.textContent).toContain('Add a mail account first. Your message will be kept in a local draft.');
    expect(backend.drafts).toHaveLength(0);

    await act(async () => render(null, root));
    await mount();
    expect(body().value).toBe('Kept text');
    expect(toField().value).toBe('a@example.com, b@example.com, ');
    expect($('.sp-attachment-name').textContent).toBe('photo.png');
  });
});

describe('status line of a reopened draft', () => {
  const draft = { id: 'd1', account: 'local', folder: 'drafts', subject: 'Plan', body: ['Kept'], recipients: [] };
  it.each([
    ['held by the engine', { messages: [draft] }, {}, 'Local draft saved'],
    ['held in the local messages', { accounts: [] }, { localMessages: [draft] }, 'Local draft saved'],
    ['no longer in Drafts', { accounts: [] }, { localMessages: [{ ...draft, folder: 'trash' }] }, 'Unsaved changes'],
  ])('a draft %s', async (_case, backend, props, expected) => {
    serve(backend);
    await mount({ draft, ...props });
    expect(body().value).toContain('Kept');
    expect(status()).toBe(expected);
  });
});

describe('sending', () => {
  it('saves a draft first, sends, records the use of contacts and clears the slot', async () => {
    const backend = serve({
      contacts: [
        { id: 'c1', name: 'Ann', email: 'ann@example.com', company: '', favorite: false, uses: 0, lastUsed: 0 },
      ],
    });
    const { calls } = await mount();
    await type(toField(), 'ann@example.com');
    await type($<HTMLInputElement>('.sp-compose-subject'), 'Plan');
    await type(body(), 'See you');
    await click(sendButton());
    await flush();
    expect(
      shell.calls.map((call) => call.cmd).filter((cmd) => cmd === 'save_real_draft' || cmd === 'send_real_message'),
    ).toEqual(['save_real_draft', 'send_real_message']);
    expect(backend.sends[0]).toMatchObject({
      folder: 'sent',
      subject: 'Plan',
      recipients: [{ email: 'ann@example.com', name: '' }],
    });
    expect(calls.sent).toHaveLength(1);
    expect(status()).toBe('Message sent');
    expect(localStorage.getItem('quon-compose')).toBeNull();
    expect(backend.contacts).toEqual([expect.objectContaining({ id: 'c1', uses: 1 })]);
  });

  it('keeps the text of a refused send through the pending autosave until the message changes', async () => {
    const backend = serve();
    await mount();
    vi.useFakeTimers();
    await type(body(), 'Text');
    await click(sendButton());
    expect(errorLine()).toBe('Choose a recipient or enter a valid address in the To field.');
    await act(async () => {
      vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    });
    await flush();
    expect(backend.drafts).toHaveLength(1);
    expect(status()).toBe('Draft saved');
    expect(errorLine()).toBe('Choose a recipient or enter a valid address in the To field.');
    await type(toField(), 'ann@example.com');
    expect(errorLine()).toBe('');
  });

  it('keeps a name with a bad address as the To text and shows the To error', async () => {
    const backend = serve();
    await mount();
    await type(toField(), 'Anna <anna@bad>');
    await type(body(), 'Text');
    await click(sendButton());
    expect(errorLine()).toContain('Choose a recipient or enter a valid address in the To field.');
    expect(toField().value).toBe('Anna <anna@bad>');
    expect(backend.sends).toHaveLength(0);
  });

  it('reports a slot that cannot be cleared after the message went out', async () => {
    serve();
    await mount();
    await type(toField(), 'ann@example.com');
    await type(body(), 'Text');
    const remove = vi.spyOn(Storage.prototype, 'removeItem').mockImplementation(() => {
      throw new Error('storage');
    });
    await click(sendButton());
    remove.mockRestore();
    expect(errorLine()).toContain('The message was sent. Could not clear the local draft reference.');
  });

  it('sends a forward made of the quote only', async () => {
    const backend = serve();
    const draft = buildReplyDraft(
      { id: 'm', account: 'live:a', sender: 'S', email: 's@example.com', subject: 'Hi', body: ['Quoted'] },
      'forward',
    );
    await mount({ draft });
    expect(root.querySelector('h2')?.textContent).toBe('Forward message');
    await type(toField(), 'x@example.com');
    await click(sendButton());
    expect(backend.sends).toHaveLength(1);
  });

  it('protects a message whose sending result is unknown and keeps a recovery copy and reference', async () => {
    const backend = serve();
    shell.on('send_real_message', () => {
      throw new Error('Connection lost.');
    });
    backend.submission = { state: 'unknown', active: false, draftStored: true, matchesContent: true };
    const { calls } = await mount();
    await type(toField(), 'ann@example.com');
    await type(body(), 'Important');
    await click(sendButton());
    await flush();
    expect(root.textContent).toContain(
      'The sending result is uncertain. Check Sent with your provider before sending again.',
    );
    expect(body().readOnly).toBe(true);
    expect(sendButton().disabled).toBe(true);
    await click(byLabel('Close and save draft'));
    await flush();
    expect(calls.closed).toBe(1);
    const id = backend.drafts[0]?.id as string;
    expect(backend.recoveries.get(id)).toMatchObject({ body: ['Important'] });
    expect(listReferences().map((item) => item.id)).toEqual([id]);
    expect(status()).toBe('Recovery copy saved on this device');
  });

  it('closes as an ordinary draft once a send that was still running has failed', async () => {
    const backend = serve();
    backend.submission = { state: 'sending', active: true, draftStored: true, matchesContent: true };
    const draft = {
      id: 'd1',
      account: 'live:a',
      folder: 'drafts',
      subject: 'Kept',
      body: ['Text'],
      attachments: [],
      recipients: [{ email: 'a@example.com', name: '' }],
    };
    const { calls } = await mount({ draft });
    expect(status()).toBe('Waiting for the sending result');
    await click(byLabel('Close and save draft'));
    expect(errorLine()).toContain('A message is being sent. Wait until sending is complete.');
    expect(calls.closed).toBe(0);
    expect(root.querySelector('[role="alertdialog"] h2')?.textContent).toBe('The draft could not be saved');
    expect(
      [...root.querySelectorAll('[role="alertdialog"] .sp-dialog-buttons button')].map((button) => button.textContent),
    ).toEqual(['Return to message']);
    await click(byLabel('Return to message'));
    backend.submission = { state: 'failed', active: false, draftStored: true, matchesContent: true };
    await click(byLabel('Close and save draft'));
    await flush();
    expect(calls.closed).toBe(1);
    expect(calls.drafts).toMatchObject([{ id: 'd1', subject: 'Kept' }]);
    expect(backend.recoveries.size).toBe(0);
  });
});

describe('a language switch', () => {
  const addFile = async (file: File): Promise<void> => {
    const input = root.querySelector<HTMLInputElement>('input[type="file"]:not([accept])') as HTMLInputElement;
    Object.defineProperty(input, 'files', { value: [file], configurable: true });
    await act(async () => {
      input.dispatchEvent(new Event('change'));
    });
    await flush();
  };
  const fieldError = () => root.querySelector('.sp-field-error')?.textContent ?? '';
  // Each case leaves an error on screen in the language it was made in; the switch must reword it.
  const cases: Array<{
    name: string;
    backend?: Partial<Backend>;
    make: () => Promise<void>;
    shown: () => string;
    pl: string;
    en: string;
  }> = [
    {
      name: 'a send without a recipient',
      make: async () => {
        await type(body(), 'Text');
        await click(sendButton());
      },
      shown: errorLine,
      pl: 'Wybierz odbiorcę lub wpisz poprawny adres w polu Do.',
      en: 'Choose a recipient or enter a valid address in the To field.',
    },
    {
      name: 'a send without text',
      make: async () => {
        await type(toField(), 'ann@example.com');
        // Leaving To takes the address, as the click on Send does; the refusal then focuses the text.
        await act(async () => toField().blur());
        await click(sendButton());
      },
      shown: errorLine,
      pl: 'Dodaj treść wiadomości pomiędzy powitaniem a zakończeniem lub dołącz plik.',
      en: 'Write your message between the greeting and closing, or attach a file.',
    },
    {
      name: 'a sent message whose slot stays',
      make: async () => {
        await type(toField(), 'ann@example.com');
        await type(body(), 'Text');
        const remove = vi.spyOn(Storage.prototype, 'removeItem').mockImplementation(() => {
          throw new Error('storage');
        });
        await click(sendButton());
        remove.mockRestore();
      },
      shown: errorLine,
      pl: 'Wiadomość została wysłana. Nie udało się wyczyścić lokalnego wskaźnika szkicu.',
      en: 'The message was sent. Could not clear the local draft reference.',
    },
    {
      name: 'a local draft that cannot be kept on closing',
      backend: { accounts: [] },
      make: async () => {
        await type(body(), 'Text');
        const write = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
          throw new Error('storage');
        });
        await click($('.sp-compose-dialog .sp-dialog-close'));
        write.mockRestore();
      },
      shown: errorLine,
      pl: 'Nie udało się zapisać szkicu.',
      en: 'Could not save the draft.',
    },
    {
      name: 'a file above the size limit',
      make: () => addFile(new File([new Uint8Array(10_485_761)], 'big.bin')),
      shown: fieldError,
      pl: 'big.bin: Maksymalny rozmiar pojedynczego załącznika to 10 MB.',
      en: 'big.bin: The maximum size of an attachment is 10 MB.',
    },
  ];
  it.each(bothWays(cases))('rewords the error of $name shown in $before in $after', async (item) => {
    serve(item.backend);
    await expectSwitched(
      item,
      async () => {
        await mount();
        await item.make();
      },
      item.shown,
    );
  });
});

describe('the quoted message', () => {
  it('cuts a 100 KB sender to one line and a 100 KB subject to three, both breakable and offered in the tooltip', async () => {
    serve();
    const sheet = document.createElement('style');
    sheet.textContent = readFileSync(
      join(dirname(fileURLToPath(import.meta.url)), '../src/composer/composer.css'),
      'utf8',
    );
    document.head.append(sheet);
    onTestFinished(() => sheet.remove());
    const sender = `${'S'.repeat(100_000)}\u202e`;
    const subject = 'W'.repeat(100_000);
    await mount({
      draft: buildReplyDraft(
        { id: 'm', account: 'live:a', sender, email: 's@example.com', subject, body: ['Quoted'] },
        'reply',
      ),
    });
    await click($('.sp-compose-quote-toggle'));
    const shown = (selector: string) => {
      const element = $(selector);
      const style = getComputedStyle(element);
      return {
        isolate: element.localName === 'bdi' || element.firstElementChild?.localName === 'bdi',
        length: element.textContent?.length,
        title: element.getAttribute('title'),
        style: [style.minWidth, style.overflow, style.whiteSpace, style.textOverflow, style.overflowWrap],
        lines: style.getPropertyValue('-webkit-line-clamp'),
      };
    };
    // The whole text is there; the sheet keeps the sender to the toggle's width and the subject to three lines.
    expect(getComputedStyle($('.sp-compose-quote-toggle')).maxWidth).toBe('100%');
    expect(shown('.sp-compose-quote-sender')).toEqual({
      isolate: true,
      length: 100_000,
      title: `${'S'.repeat(1000)}…`,
      style: ['0', 'hidden', 'nowrap', 'ellipsis', ''],
      lines: '',
    });
    expect(shown('.sp-compose-quote-subject')).toEqual({
      isolate: true,
      length: 100_000,
      title: `${'W'.repeat(1000)}…`,
      style: ['', 'hidden', '', '', 'anywhere'],
      lines: '3',
    });
  });
});

describe('recovery gate', () => {
  async function mountGate(request: {
    intent: 'fresh' | 'continue';
    draft: Mail | null;
    initialRecipients?: Array<{ email: string; name: string }>;
  }) {
    const client = new MailEngineClient({ app: true });
    client.start();
    await flush();
    await act(async () => {
      render(
        <MailEngineProvider client={client}>
          <RecoveryGate request={{ initialRecipients: [], ...request, accountId: null }} onCancel={() => undefined}>
            {(gate) => (
              <Composer
                {...gate}
                draft={gate.draft ?? null}
                onClose={() => undefined}
                onSend={() => undefined}
                onDraft={async () => undefined}
                onDiscard={() => undefined}
              />
            )}
          </RecoveryGate>
        </MailEngineProvider>,
        root,
      );
    });
    await flush(80);
  }

  it.each([
    [
      'ends protection once the submission failed',
      { state: 'failed', active: false, draftStored: true, matchesContent: true },
      false,
      'Unsaved changes',
    ],
    [
      'is sent once this very content was accepted',
      { state: 'accepted', active: false, draftStored: true, matchesContent: true },
      true,
      'Message sent',
    ],
  ])('reopens a recovery copy protected, and %s', async (_case, submission, locked, line) => {
    const backend = serve();
    backend.recoveries.set('m1', {
      id: 'm1',
      account: 'live:a',
      subject: 'Kept',
      body: ['Saved text'],
      attachments: [],
      recipients: [{ email: 'a@example.com', name: '' }],
    });
    storeReference({
      id: 'm1',
      accountId: 'live:a',
      submission: { state: 'unknown', active: false, draftStored: true, matchesContent: null },
    });
    localStorage.setItem(
      'quon-compose',
      JSON.stringify({
        id: 'm1',
        accountId: 'live:a',
        submission: { state: 'unknown', active: false, draftStored: true, matchesContent: null },
      }),
    );
    backend.submission = submission;
    await mountGate({ intent: 'continue', draft: null });
    await flush();
    expect(body().value).toBe('Saved text');
    expect(body().readOnly || body().disabled).toBe(locked);
    expect(sendButton().disabled).toBe(locked);
    expect(status()).toBe(line);
  });

  it('lists a kept message under "Saved messages" when a new message starts', async () => {
    serve();
    localStorage.setItem(
      'quon-compose',
      JSON.stringify({
        id: 'm1',
        accountId: 'live:a',
        submission: { state: 'accepted', active: false, draftStored: false, matchesContent: null },
      }),
    );
    await mountGate({ intent: 'fresh', draft: null });
    expect(listReferences().map((item) => item.id)).toEqual(['m1']);
    expect(body().value).toBe('');
    await type(toField(), 'ann@example.com');
    await type(body(), 'Ready to go');
    // A reference stored while the composer is open is listed too.
    storeReference({
      id: 'm2',
      submission: { state: 'unknown', active: false, draftStored: true, matchesContent: null },
    });
    await click(byLabel('Saved messages'));
    expect(root.textContent).toContain(
      'Each saved copy retains its own sending result. Opening a copy does not send it again.',
    );
    expect(root.querySelectorAll('.sp-recovery-list button')).toHaveLength(2);
    expect(root.textContent).toMatch(/Saved message 2 · /);
    // Ctrl+Enter does not send the composer the list lies over.
    await act(async () => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }));
    });
    await flush();
    expect(shell.callsOf('send_real_message')).toHaveLength(0);
  });

  it('starts "New message" from a protected message empty, without the first request’s recipient', async () => {
    const backend = serve();
    shell.on('send_real_message', () => {
      throw new Error('Connection lost.');
    });
    backend.submission = { state: 'unknown', active: false, draftStored: true, matchesContent: true };
    await mountGate({ intent: 'fresh', draft: null, initialRecipients: [{ email: 'ann@example.com', name: 'Ann' }] });
    expect(toField().value).toBe('ann@example.com, ');
    await type(body(), 'Important');
    await click(sendButton());
    await flush();
    expect(body().readOnly).toBe(true);
    await click(byLabel('New message'));
    await flush(80);
    expect(toField().value).toBe('');
    expect(body().value).toBe('');
    expect(listReferences()).toHaveLength(1);
  });

  it('opens a draft without a recovery reference straight away, without a passing recovery dialog', async () => {
    serve();
    const client = new MailEngineClient({ app: true });
    client.start();
    await flush();
    const draft = { id: 'd1', account: 'live:a', folder: 'drafts', subject: 'Plan', body: ['Kept'], recipients: [] };
    // The first render, before any effect ran.
    render(
      <MailEngineProvider client={client}>
        <RecoveryGate
          request={{ intent: 'continue', draft, initialRecipients: [], accountId: null }}
          onCancel={() => undefined}
        >
          {(gate) => (
            <Composer
              {...gate}
              draft={gate.draft ?? null}
              onClose={() => undefined}
              onSend={() => undefined}
              onDraft={async () => undefined}
              onDiscard={() => undefined}
            />
          )}
        </RecoveryGate>
      </MailEngineProvider>,
      root,
    );
    expect(root.querySelector('.sp-recovery-dialog')).toBeNull();
    await vi.waitFor(() => expect(body().value).toBe('Kept'));
    expect(root.querySelector('.sp-recovery-dialog')).toBeNull();
  });

  it('refuses to start a new message over a slot reference that carries content', async () => {
    serve();
    const value = JSON.stringify({
      id: 'm1',
      submission: { state: 'unknown', active: false, draftStored: false, matchesContent: null },
      body: 'copy',
    });
    localStorage.setItem('quon-compose', value);
    await mountGate({ intent: 'fresh', draft: null });
    expect(root.textContent).toContain('An older saved message contains a full browser copy.');
    expect(root.querySelector('.sp-compose-body')).toBeNull();
    expect(localStorage.getItem('quon-compose')).toBe(value);
  });
});

describe('standalone window', () => {
  const uncertain = { state: 'unknown', active: false, draftStored: true, matchesContent: true };
  it.each([
    ['an unedited draft by its reference', undefined, ['d1'], { id: 'd1', accountId: 'live:a' }],
    [
      'a protected draft by its recovery reference',
      uncertain,
      [],
      { id: 'd1', accountId: 'live:a', submission: { ...uncertain, matchesContent: null } },
    ],
  ])('hands %s to the compose window through the slot', async (_case, submission, saved, slot) => {
    const draft = {
      id: 'd1',
      account: 'live:a',
      folder: 'drafts',
      subject: 'Plan',
      body: ['Kept'],
      recipients: [{ email: 'a@example.com', name: '' }],
    };
    const backend = serve({ messages: [draft], ...(submission ? { submission } : {}) });
    shell.on('open_compose', () => null);
    localStorage.setItem('quon-compose', JSON.stringify({ id: 'other', accountId: 'live:a' }));
    const { calls } = await mount({ draft });
    await click(byLabel('Open in a separate window'));
    expect(backend.drafts.map((item) => item.id)).toEqual(saved);
    expect(shell.callsOf('open_compose')).toHaveLength(1);
    expect(JSON.parse(localStorage.getItem('quon-compose') ?? 'null')).toEqual(slot);
    expect(calls.closed).toBe(1);
  });

  /** A back end that lists saved drafts among the messages and removes them, as the real one does. */
  function serveDrafts(): Backend {
    const backend = serve();
    shell.on('save_real_draft', (args) => {
      const mail = args['mail'] as Mail;
      backend.drafts.push(mail);
      backend.messages = [...backend.messages.filter((item) => item.id !== mail.id), { ...mail, folder: 'drafts' }];
      return null;
    });
    shell.on('edit_real_messages', (args) => {
      const removed = args['removed'] as string[];
      backend.messages = backend.messages.filter((item) => !removed.includes(item.id));
      return null;
    });
    shell.on('open_compose', () => null);
    shell.on('plugin:window|close', () => null);
    return backend;
  }
  const replyToAnn = () =>
    buildReplyDraft(
      {
        id: 'm',
        account: 'live:a',
        sender: 'Ann',
        email: 'ann@example.com',
        subject: 'Plan',
        body: ['Shall we meet?'],
        remote: { messageId: '<m@example.com>' },
        references: ['<root@example.com>'],
      },
      'reply',
    );

  it('continues an unchanged reply in the compose window as it stands and sends it whole', async () => {
    const backend = serveDrafts();
    const reply = replyToAnn();
    const { calls } = await mount({ draft: reply });
    await click(byLabel('Open in a separate window'));
    expect(calls.closed).toBe(1);
    await mountStandalone();
    expect(toField().value).toBe('ann@example.com, ');
    expect($<HTMLInputElement>('.sp-compose-subject').value).toBe('Re: Plan');
    await type(body(), 'Yes.');
    // Send waits for the check of the opened draft's sending state.
    await vi.waitFor(() => expect(sendButton().disabled).toBe(false));
    await click(sendButton());
    expect(backend.sends).toMatchObject([
      {
        id: reply.id,
        subject: 'Re: Plan',
        recipients: [{ email: 'ann@example.com' }],
        body: [expect.stringMatching(/^Yes\.\n[\s\S]*\nShall we meet\?$/)],
        inReplyTo: '<m@example.com>',
        references: ['<root@example.com>', '<m@example.com>'],
      },
    ]);
  });

  it.each([
    ['unchanged in both windows leaves no draft', '', '', null],
    ['changed before the hand-over keeps its draft', 'Yes.', '', /^Yes\.\n/],
    ['changed in the compose window keeps its draft', '', 'Maybe.', /^Maybe\.\n/],
  ])('a reply moved to the compose window and closed there %s', async (_case, inline, there, kept) => {
    const backend = serveDrafts();
    const reply = replyToAnn();
    await mount({ draft: reply });
    if (inline) await type(body(), inline);
    await click(byLabel('Open in a separate window'));
    await mountStandalone();
    await vi.waitFor(() => expect(sendButton().disabled).toBe(false));
    if (there) await type(body(), there);
    await click(byLabel('Close and save draft'));
    expect(shell.callsOf('plugin:window|close')).toHaveLength(1);
    const drafts = backend.messages.filter((item) => item.folder === 'drafts');
    if (kept === null) {
      expect(drafts).toEqual([]);
      expect(shell.callsOf('edit_real_messages')).toEqual([{ edits: [], removed: [reply.id] }]);
      expect(localStorage.getItem('quon-compose')).toBeNull();
    } else {
      expect(drafts).toMatchObject([{ id: reply.id, body: [expect.stringMatching(kept)] }]);
      expect(shell.callsOf('edit_real_messages')).toEqual([]);
    }
  });

  it('puts the focus in To as the window shows, not later (no deferred autofocus)', async () => {
    serve();
    await mount({ standalone: true });
    expect(document.activeElement).toBe(toField());
    expect(toField().hasAttribute('autofocus')).toBe(false);
  });

  it('stays open with the sending text while a message is being sent', async () => {
    const backend = serve();
    const sending = deferred<unknown>();
    shell.on('send_real_message', () => sending.promise);
    shell.on('plugin:window|close', () => null);
    await mountStandalone();
    await type(toField(), 'ann@example.com');
    await type(body(), 'See you soon');
    await click(sendButton());
    await click(byLabel('Close and save draft'));
    expect(errorLine()).toContain('A message is being sent. Wait until sending is complete.');
    // The window manager's close is held back the same way.
    await act(async () => shell.fire('velmora:close-requested', null));
    await flush();
    expect(shell.callsOf('plugin:window|close')).toHaveLength(0);
    sending.resolve({ ...(backend.drafts[0] as Mail), folder: 'sent' });
    await flush();
    expect(root.textContent).toContain('All done.');
    expect(shell.callsOf('plugin:event|emit').some((call) => call['event'] === 'quon:message')).toBe(true);
    // With nothing left to keep, a close request closes the window.
    await act(async () => shell.fire('velmora:close-requested', null));
    await flush();
    expect(shell.callsOf('plugin:window|close')).toHaveLength(1);
  });

  it('saves what was typed before the autosave ran when the window is asked to close', async () => {
    const backend = serve();
    shell.on('plugin:window|close', () => null);
    await mountStandalone();
    expect(shell.callsOf('plugin:event|listen').map((call) => call['event'])).toContain('velmora:close-requested');
    await type(toField(), 'ann@example.com');
    await type(body(), 'Last words');
    await act(async () => shell.fire('velmora:close-requested', null));
    await flush();
    expect(backend.drafts.map((draft) => draft['body'])).toEqual([['Last words']]);
    expect(shell.callsOf('plugin:event|emit').filter((call) => call['event'] === 'quon:message')).toHaveLength(1);
    expect(shell.callsOf('plugin:window|close')).toHaveLength(1);
  });
});
