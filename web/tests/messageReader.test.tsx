import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, shell } from './support/fakeNative';
import { flush, button as findButton, click, folder as findFolder } from './support/dom';
import { mailRecord, type MailRecord } from './support/records';
import { mountMailbox } from './support/mailbox';
import { rootPerTest } from './support/domRoot';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { MailEngineClient } = await import('../src/engine/client');
const { MailEngineProvider } = await import('../src/engine/provider');
const { MailboxView } = await import('../src/mailbox/MailboxView');
const { ContactsProvider } = await import('../src/contacts/ContactsProvider');
const { ContactsStore } = await import('../src/contacts/contactsStore');
const { FRAME_SANDBOX } = await import('../src/reader/htmlMail');
const attachments = await import('../src/reader/attachments');
const { setUiLanguagePreference } = await import('../src/foundation/language');
const { buildReplyDraft } = await import('../src/composer/composeRules');
const { readPopupEntry } = await import('../src/pages/mailPopupRecord');
const { shelfItem } = await import('../src/pins/PinnedShelf');
const { ContactAvatar } = await import('../src/contacts/RecipientField');
const { contactInitials } = await import('../src/contacts/contactModel');
type MailMessage = import('../src/models/types').MailMessage;
type ComposePresentation = import('../src/composer/composeRules').ComposePresentation;
type Recipient = import('../src/contacts/contactModel').Recipient;
type ReaderContext = import('../src/reader/readerContext').ReaderContext;

const HOSTILE = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'fixtures', 'hostile-mail.html'), 'utf8');
const PNG_DATA = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

type Record = MailRecord;

const remote = (extra: { [key: string]: unknown } = {}) => ({
  mailbox: 'INBOX',
  uidValidity: 7,
  uid: 11,
  loaded: true,
  renderVersion: 2,
  threadVersion: 1,
  ...extra,
});
const message = (id: string, extra: Partial<Record> = {}): Record =>
  mailRecord(id, { sender: `Ann ${id}`, body: [`Body of ${id}`], remote: remote(), ...extra });

let root: HTMLElement;
let backend: { messages: Record[] };

function serve(messages: Record[]): void {
  backend = { messages };
  shell.on('read_real_mail', () =>
    structuredClone({
      accounts: [{ id: 'live:a', email: 'me@example.com', provider: 'imap' }],
      messages: backend.messages,
    }),
  );
  shell.on('read_state', () => ({ messages: [] }));
  shell.on('save_state', () => null);
  shell.on('take_tray_navigation', () => null);
  shell.on('get_sender_avatar', () => null);
  shell.on('edit_real_messages', () => null);
}

const mount = async (
  props: { onComposeTo?: (address: string) => void; onReply?: ReaderContext['onReply'] } = {},
): Promise<void> => {
  await mountMailbox(root, props);
};

const button = (label: string, scope: ParentNode = root): HTMLButtonElement => findButton(scope, label);

async function open(id: string): Promise<void> {
  const row = [...root.querySelectorAll<HTMLElement>('.sp-mail-row')].find((item) => item.dataset['id'] === id);
  if (!row) throw new Error(`no row ${id}`);
  await click(row.querySelector('.sp-row-main') as Element);
}

/** Opens the first row's context menu and chooses the item that reads `label`. */
async function chooseFromRowMenu(label: string): Promise<void> {
  const row = root.querySelector('.sp-mail-row') as HTMLElement;
  await act(async () => {
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 300, clientY: 100 }));
  });
  await flush();
  const items = [...(root.querySelector('.sp-context') as HTMLElement).querySelectorAll('[role="menuitem"]')];
  await click(items.find((item) => item.firstChild?.textContent === label) as Element);
}

const status = (): string => root.querySelector('.sp-message-status')?.textContent ?? '';

const currentRoot = rootPerTest();
beforeEach(() => {
  root = currentRoot();
});

describe('fetching the open message', () => {
  it('fetches a headers-only message once, and again while its thread data is outdated', async () => {
    serve([
      message('m1', {
        remote: remote({ loaded: false, renderVersion: 0, threadVersion: 0 }),
        body: ['Kliknij, aby pobrać treść wiadomości.'],
      }),
    ]);
    const answers = [deferred<unknown>(), deferred<unknown>()];
    let fetches = 0;
    shell.on('fetch_real_message', () => answers[fetches++]?.promise);
    await mount();
    await open('m1');
    expect(fetches).toBe(1);
    expect(status()).toBe('Downloading message…');
    backend.messages[0] = message('m1', { remote: remote({ threadVersion: 0 }), body: ['Full text'] });
    answers[0]?.resolve(backend.messages[0]);
    await flush();
    expect(fetches).toBe(2);
    expect(status()).toBe('Checking conversation details…');
    backend.messages[0] = message('m1', { body: ['Full text'] });
    answers[1]?.resolve(backend.messages[0]);
    await flush();
    expect(fetches).toBe(2);
    expect(status()).toBe('');
    expect(root.querySelector('.sp-message-body')?.textContent).toBe('Full text');
  });

  it('shows a failed fetch with Retry, which fetches again', async () => {
    serve([message('m1', { remote: remote({ loaded: false }) })]);
    let fetches = 0;
    shell.on('fetch_real_message', () => {
      fetches += 1;
      throw new Error('Server gone');
    });
    await mount();
    await open('m1');
    expect(status()).toBe('Server goneRetry');
    await click(button('Retry'));
    expect(fetches).toBe(2);
  });
});

describe('changing the open message', () => {
  it('starts the next message at its top', async () => {
    serve([message('m1', { time: '12:00' }), message('m2', { time: '11:00' })]);
    await mount();
    await open('m1');
    const area = root.querySelector('.sp-reader') as HTMLElement;
    area.scrollTop = 300;
    await open('m2');
    expect(root.querySelector('.sp-message-header h2')?.textContent).toBe('Subject m2');
    expect(area.scrollTop).toBe(0);
  });
});

describe('marking read', () => {
  it('keeps the message read in the unread filter listed instead of reading the next ones in turn', async () => {
    serve([
      message('m1', { time: '12:00' }),
      message('m2', { time: '11:00', unread: true }),
      message('m3', { time: '10:00', unread: true }),
    ]);
    shell.on('edit_real_messages', (args) => {
      for (const edit of args['edits'] as Array<{ id: string; changes: { unread?: boolean } }>) {
        const found = backend.messages.find((item) => item.id === edit.id);
        if (found && edit.changes.unread !== undefined) found['unread'] = edit.changes.unread;
      }
      return null;
    });
    await mount();
    await open('m1');
    await click(button('Unread'));
    await flush();
    expect(backend.messages.map((item) => item['unread'])).toEqual([false, false, true]);
    expect([...root.querySelectorAll<HTMLElement>('.sp-mail-row')].map((row) => row.dataset['id'])).toEqual([
      'm2',
      'm3',
    ]);
  });
});

describe('the message header', () => {
  it.each([
    [
      'a message in Sent without recipients',
      { folder: 'sent', recipients: [] },
      'Recipient details unavailable',
      'Details',
    ],
    [
      'a received message to the account only',
      { recipients: [{ name: 'Me', email: 'ME@example.com' }] },
      'Ann m1',
      'to me',
    ],
    [
      'a received message to four people',
      {
        recipients: [
          { name: 'Bo', email: 'bo@x.org' },
          { email: 'cy@x.org' },
          { email: 'di@x.org' },
          { email: 'ed@x.org' },
        ],
      },
      'Ann m1',
      'to: Bo, cy@x.org + 2',
    ],
  ])('%s', async (_name, extra, who, summary) => {
    serve([message('m1', extra)]);
    await mount();
    if ((extra as { folder?: string }).folder === 'sent') {
      await click(findFolder(root, 'Sent'));
    }
    await open('m1');
    expect(root.querySelector('.sp-message-sender')?.textContent).toBe(who);
    expect(root.querySelector('.sp-message-recipients')?.textContent).toBe(summary);
  });

  it('opens the address book on a new contact for the sender and gives the reader its place back on closing', async () => {
    serve([message('m1', { sender: 'Ann Lee', email: 'ann@example.com' })]);
    shell.on('read_contacts', () => []);
    const client = new MailEngineClient({ app: true });
    await act(async () => {
      render(
        <ContactsProvider store={new ContactsStore({ app: true })}>
          <MailEngineProvider client={client}>
            <MailboxView onHydrated={() => undefined} />
          </MailEngineProvider>
        </ContactsProvider>,
        root,
      );
    });
    await flush();
    await open('m1');
    const area = root.querySelector('.sp-reader') as HTMLElement;
    area.scrollTop = 240;
    await click(button('Add or open sender’s contact: ann@example.com'));
    const fields = [...root.querySelectorAll<HTMLInputElement>('form input')].map((input) => input.value);
    expect(root.textContent).toContain('Someone new in your space.');
    expect(fields.slice(0, 2)).toEqual(['Ann Lee', 'ann@example.com']);
    area.scrollTop = 0;
    await click(button('Close contacts'));
    expect(area.scrollTop).toBe(240);
  });
});

describe('outside text in the reader', () => {
  const RLO = '\u202e';
  const LONG_SUBJECT = 'Long subject '.repeat(8_000).trim();
  const WIDE = 'W'.repeat(100_000);

  it('keeps every outside text in its own isolate, cut where shown, and names attachments as written', async () => {
    serve([
      message('m1', {
        subject: LONG_SUBJECT,
        sender: `Bank Support SPILL${RLO}`,
        email: 'bank@partner.test',
        recipients: [
          { name: `Eve${RLO}`, email: 'eve@partner.test' },
          { name: WIDE, email: 'w@partner.test' },
        ],
        attachments: [
          { name: `invoice${RLO}fdp.desktop`, type: 'file', data: 'data:application/octet-stream;base64,QUJD' },
        ],
      }),
    ]);
    await mount({ onReply: () => undefined });
    await open('m1');
    await click(root.querySelector('.sp-message-recipients') as Element);
    const texts = (selector: string): string[] =>
      [...root.querySelectorAll(`.sp-reader-open ${selector}`)].map((element) => {
        expect(element.localName, selector).toBe('bdi');
        return element.textContent ?? '';
      });
    const from = [...root.querySelectorAll('.sp-message-detail')].find((row) => row.textContent?.startsWith('From'));
    // Each place: the isolates it shows, in order, and the tooltip of the element that clamps them.
    const places: Array<[string, string[], string[], string | null | undefined]> = [
      [
        'subject',
        texts('.sp-message-subject > bdi'),
        [LONG_SUBJECT],
        root.querySelector('.sp-message-subject')?.getAttribute('title'),
      ],
      [
        'sender',
        texts('.sp-message-sender'),
        [`Bank Support SPILL${RLO}`],
        root.querySelector('.sp-message-sender')?.getAttribute('title'),
      ],
      [
        'address',
        texts('.sp-message-address > bdi'),
        ['bank@partner.test'],
        root.querySelector('.sp-message-address')?.getAttribute('title'),
      ],
      ['recipient summary', texts('.sp-message-recipients bdi'), [`Eve${RLO}`, WIDE], undefined],
      [
        'details',
        [...(from?.querySelectorAll('dd bdi') ?? [])].map((element) => element.textContent ?? ''),
        [`Bank Support SPILL${RLO}`, 'bank@partner.test'],
        from?.querySelector('dd')?.getAttribute('title'),
      ],
      [
        'reply card',
        texts('.sp-reply-card-text > .sp-reply-card-name'),
        ['Bank'],
        root.querySelector('.sp-reply-card-name')?.getAttribute('title'),
      ],
      [
        'attachment card',
        texts('.sp-attachment-name'),
        ['invoicefdp.desktop'],
        root.querySelector('.sp-attachment-name')?.getAttribute('title'),
      ],
    ];
    const tooltips: { [place: string]: string | null | undefined } = {};
    for (const [place, shown, expected, tooltip] of places) {
      expect(shown, place).toEqual(expected);
      tooltips[place] = tooltip;
    }
    // Tooltips hold the text without its bidi controls, at most 1000 characters of it.
    expect(tooltips).toEqual({
      subject: `${LONG_SUBJECT.slice(0, 1000)}…`,
      sender: 'Bank Support SPILL',
      address: 'bank@partner.test',
      'recipient summary': undefined,
      details: 'Bank Support SPILL <bank@partner.test>',
      'reply card': 'Bank',
      'attachment card': 'invoicefdp.desktop',
    });
    expect(root.querySelector('.sp-message-recipients')?.textContent).toBe(`to: Eve${RLO}, ${WIDE}`);

    // The download's label and the name the link asks the shell to write are the card's name.
    shell.on('register_attachment_download', () => 'download-1');
    shell.on('wait_attachment_download', () => null);
    shell.on('cancel_attachment_download', () => null);
    Object.assign(URL, { createObjectURL: () => 'blob:velmora://localhost/1', revokeObjectURL: () => undefined });
    const saved: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      saved.push(this.download);
    });
    await click(button('Download: invoicefdp.desktop'));
    expect(saved).toEqual(['invoicefdp.desktop']);
  });
});

describe('names that show nothing', () => {
  const ADDRESS = 'ann@example.com';
  // What each place shows of a sender: the reader's header, its avatar, the reply card, the list row, the
  // name the contact editor starts with, the quote of a reply, the new-mail popup, and a contact of that
  // name pinned to the shelf.
  const byAddress = {
    header: ADDRESS,
    avatar: 'AN',
    reply: ADDRESS,
    row: ADDRESS,
    editor: ADDRESS,
    quoted: [ADDRESS, ''],
    popup: ADDRESS,
    pin: [ADDRESS, 'A'],
  };
  it.each([
    ['four isolates', '\u2066'.repeat(4), byAddress],
    ['zero-width spaces, a soft hyphen and a byte-order mark', '\u200b\u200d\u00ad \ufeff\u2060', byAddress],
    ['an override, a mark and controls', '\u202e\u200f\u0007\t\u0085\u061c', byAddress],
    [
      'a plain name',
      '  Ann Lee ',
      {
        header: 'Ann Lee',
        avatar: 'AL',
        reply: 'Ann',
        row: 'Ann Lee',
        editor: 'Ann Lee',
        quoted: ['Ann Lee', 'Ann Lee'],
        popup: 'Ann Lee',
        pin: ['Ann Lee', 'AL'],
      },
    ],
    [
      'letters around an override',
      'Ann\u202eLee Smith',
      {
        header: 'Ann\u202eLee Smith',
        avatar: 'AS',
        reply: 'AnnLee',
        row: 'Ann\u202eLee Smith',
        editor: 'Ann\u202eLee Smith',
        quoted: ['AnnLee Smith', 'AnnLee Smith'],
        popup: 'Ann Lee Smith',
        pin: ['Ann\u202eLee Smith', 'AS'],
      },
    ],
    [
      'joiners that shape a script and an emoji',
      'Ali\u200cReza \u{1F469}\u200d\u{1F4BB}',
      {
        header: 'Ali\u200cReza \u{1F469}\u200d\u{1F4BB}',
        avatar: 'AR',
        reply: 'Ali\u200cReza',
        row: 'Ali\u200cReza \u{1F469}\u200d\u{1F4BB}',
        editor: 'Ali\u200cReza \u{1F469}\u200d\u{1F4BB}',
        quoted: ['Ali\u200cReza \u{1F469}\u200d\u{1F4BB}', 'Ali\u200cReza \u{1F469}\u200d\u{1F4BB}'],
        popup: 'Ali Reza \u{1F469} \u{1F4BB}',
        pin: ['Ali\u200cReza \u{1F469}\u200d\u{1F4BB}', 'A\u{1F469}'],
      },
    ],
  ])('%s', async (_case, sender, expected) => {
    const record = message('m1', { sender, email: ADDRESS });
    serve([record]);
    shell.on('read_contacts', () => []);
    await act(async () => {
      render(
        <ContactsProvider store={new ContactsStore({ app: true })}>
          <MailEngineProvider client={new MailEngineClient({ app: true })}>
            <MailboxView onHydrated={() => undefined} onReply={() => undefined} />
          </MailEngineProvider>
        </ContactsProvider>,
        root,
      );
    });
    await flush();
    const row = root.querySelector('.sp-row-sender')?.textContent;
    await open('m1');
    const seen = {
      header: root.querySelector('.sp-message-sender')?.textContent,
      avatar: root.querySelector('.sp-message-from .sp-avatar')?.textContent,
      reply: root.querySelector('.sp-reply-card-name')?.textContent,
      row,
      editor: '',
      quoted: [] as string[],
      popup: readPopupEntry({ id: '', sender, email: ADDRESS, subject: '', time: '09:30' })?.sender,
      pin: [] as Array<string | null>,
    };
    await click(button(`Add or open sender’s contact: ${ADDRESS}`));
    seen.editor = root.querySelector<HTMLInputElement>('.sp-contact-editor input')?.value ?? '';
    const draft = buildReplyDraft(record as MailMessage, 'reply');
    const { source } = draft.composePresentation as ComposePresentation;
    seen.quoted = [source.sender, (draft.recipients as Recipient[])[0]?.name ?? ''];
    const contact = { id: 'c1', name: sender, email: ADDRESS, company: '', favorite: false, uses: 0, lastUsed: 0 };
    const avatar = document.createElement('div');
    render(<ContactAvatar contact={{ ...contact, initials: contactInitials(sender) }} />, avatar);
    seen.pin = [shelfItem({ kind: 'contact', id: 'c1' }, [], [contact]).title, avatar.textContent];
    expect(seen).toEqual(expected);
  });
});

describe('hostile HTML mail in the reader', () => {
  it('renders in a script-free frame, runs nothing, requests nothing and routes link clicks', async () => {
    const composeTo = vi.fn();
    serve([
      message('m1', {
        html: HOSTILE,
        inlineImages: [{ cid: 'logo-part@mail.example', data: `data:image/png;base64,${PNG_DATA}` }],
      }),
    ]);
    shell.on('open_mail_link', () => null);
    shell.on('fetch_mail_image', () => `data:image/png;base64,${PNG_DATA}`);
    const network = vi.spyOn(globalThis, 'fetch');
    const xhr = vi.spyOn(XMLHttpRequest.prototype, 'open');
    await mount({ onComposeTo: composeTo });
    await open('m1');

    const frame = root.querySelector('.sp-e4-original-paper iframe') as HTMLIFrameElement;
    expect(frame.getAttribute('sandbox')).toBe(FRAME_SANDBOX);
    expect(FRAME_SANDBOX).not.toMatch(/allow-scripts|allow-forms|allow-top-navigation/);
    expect(frame.getAttribute('referrerpolicy')).toBe('no-referrer');
    const source = frame.getAttribute('srcdoc') ?? '';
    expect(source).not.toMatch(
      /<script|onerror|onload|javascript:|@import|<form|<iframe|evil\.example\/(?:import|sheet)/i,
    );

    // The test document loads the frame's source itself (it does not load srcdoc), with scripts enabled.
    const doc = frame.contentDocument as Document;
    await act(async () => {
      doc.open();
      doc.write(source);
      doc.close();
      frame.dispatchEvent(new Event('load'));
    });
    await flush();
    expect((window as unknown as { __mailExecuted?: string }).__mailExecuted).toBeUndefined();
    expect((frame.contentWindow as unknown as { __mailExecuted?: string }).__mailExecuted).toBeUndefined();

    const linkByText = (text: string) =>
      [...doc.querySelectorAll('a')].find((item) => item.textContent === text) as HTMLElement;
    const clickInFrame = async (element: Element): Promise<boolean> => {
      let prevented = false;
      await act(async () => {
        const event = new MouseEvent('click', { bubbles: true, cancelable: true });
        element.dispatchEvent(event);
        prevented = event.defaultPrevented;
      });
      await flush();
      return prevented;
    };
    expect(await clickInFrame(linkByText('safe'))).toBe(true);
    expect(await clickInFrame(linkByText('click'))).toBe(false);
    expect(await clickInFrame(doc.querySelector('area[href]') as Element)).toBe(true);
    expect(shell.callsOf('open_mail_link')).toEqual([
      { url: 'https://example.org/page' },
      { url: 'https://example.org/area' },
    ]);
    await clickInFrame(linkByText('write'));
    expect(composeTo).toHaveBeenCalledWith('ann@example.org');

    expect(shell.callsOf('fetch_mail_image')).toEqual([]);
    expect(network).not.toHaveBeenCalled();
    expect(xhr).not.toHaveBeenCalled();
    expect(root.querySelector('.sp-e4-images-bar')?.textContent).toBe('Remote images are hidden.Show images');
    // A framed button, not a bare text: the quiet style has neither border nor background.
    expect(button('Show images').classList.contains('is-quiet')).toBe(false);

    await click(button('Show images'));
    const asked = shell.callsOf('fetch_mail_image').map((args) => args['url']);
    expect(asked).toContain('https://images.example.org/logo.png');
    expect(
      asked.every(
        (url) => typeof url === 'string' && url.startsWith('https://') && !url.includes('8443') && !url.includes('@'),
      ),
    ).toBe(true);
    expect(root.querySelector('.sp-e4-images-bar')?.textContent).toBe('Images are enabled for this message.');
    const shown = new DOMParser().parseFromString(
      (root.querySelector('.sp-e4-original-paper iframe') as HTMLIFrameElement).getAttribute('srcdoc') ?? '',
      'text/html',
    );
    expect(
      [...shown.querySelectorAll('img')].some(
        (img) => img.getAttribute('alt') === 'Logo' && img.getAttribute('src')?.startsWith('data:image/png'),
      ),
    ).toBe(true);
    expect(network).not.toHaveBeenCalled();
  });

  it('offers the plain text and hides quoted history inside a conversation', async () => {
    const parent = message('p1', { time: '09:00', remote: remote({ messageId: '<p1@example.org>' }) });
    const reply = message('r1', {
      time: '11:00',
      remote: remote({ messageId: '<r1@example.org>' }),
      inReplyTo: '<p1@example.org>',
      references: ['<p1@example.org>'],
      body: ['Thanks!', 'On Friday Ann wrote:\n> earlier text\n> more'],
    });
    serve([parent, reply]);
    await mount();
    await open('r1');
    const body = (): string => root.querySelector('.sp-message-body')?.textContent ?? '';
    expect(body()).toBe('Thanks!');
    await click(button('Show quoted history'));
    expect(body()).toContain('earlier text');
    expect(button('Hide quoted history')).toBeDefined();
  });
});

describe('attachments', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '2 KB'],
    [1_572_864, '1.5 MB'],
  ])('%i bytes read %s', (size, text) => {
    expect(attachments.sizeText(size)).toBe(text);
  });

  // The same cases as the shell's own download-name table: the card names the file really written. A name
  // with nothing left takes the attachment's default name, as the vault's name does, where the shell would
  // write "download".
  it.each([
    ['report.pdf', 'report.pdf'],
    ['../../etc/passwd', 'passwd'],
    ['..\\..\\boot.ini', 'boot.ini'],
    ['..', 'załącznik'],
    ['\u200b\u200b', 'załącznik'],
    ['.bashrc', 'bashrc'],
    ['a\u0001b\u007fc\n.txt', 'abc.txt'],
    ['name.txt. . ', 'name.txt'],
    ['zażółć.txt', 'zażółć.txt'],
    ['x'.repeat(300) + '.txt', 'x'.repeat(196) + '.txt'],
    ['x'.repeat(195) + 'ż.pdf', 'x'.repeat(195) + '.pdf'],
    ['x'.repeat(300) + '.' + 'e'.repeat(40), 'x'.repeat(200)],
    // What the web view would write otherwise: bidi and other format characters dropped, "_" for the rest.
    ['invoice\u202efdp.desktop', 'invoicefdp.desktop'],
    ['\u2067.\u2069bashrc\u200f', 'bashrc'],
    ['a\u061cb\u200ec\u202ad\u2066e\u00ad\u200b\ufeff\u0085\u2060.txt', 'abcde.txt'],
    ['a~b?c:d|e*f<g>h"i.txt', 'a_b_c_d_e_f_g_h_i.txt'],
    ['\u2028keep\u{e0001}\u00a0%.txt', '\u2028keep\u{e0001}\u00a0%.txt'],
  ])('saves %j as %j', (name, saved) => {
    expect(attachments.savedFileName(name)).toBe(saved);
  });

  it('writes megabytes with the Polish decimal comma', async () => {
    shell.on('set_ui_language_settings', (args) => ({ preference: args['preference'], language: args['language'] }));
    await setUiLanguagePreference('pl');
    try {
      expect(attachments.sizeText(1_572_864)).toBe('1,5 MB');
    } finally {
      await setUiLanguagePreference('en');
    }
  });

  it('measures data URLs and previews only images whose bytes match their type', () => {
    expect(attachments.decodedSize('data:text/plain;base64,QUJD')).toBe(3);
    expect(attachments.decodedSize('data:text/plain;base64,QUI=')).toBe(2);
    expect(attachments.decodedSize('data:text/plain,ABC')).toBe(0);
    expect(attachments.isPreviewableImage(`data:image/png;base64,${PNG_DATA}`)).toBe(true);
    expect(attachments.isPreviewableImage('data:image/png;base64,R0lGODlhAQABAAAAACw=')).toBe(false);
    expect(attachments.isPreviewableImage('data:image/gif;base64,R0lGODlhAQABAAAAACw=')).toBe(true);
    expect(attachments.isPreviewableImage(`data:image/svg+xml;base64,${PNG_DATA}`)).toBe(false);
  });

  it('downloads all through the shell, reports the failed one and releases every registration', async () => {
    const files = ['a.txt', 'b.txt', 'c.txt'].map((name) => ({
      name,
      type: 'file',
      size: '1 KB',
      data: 'data:application/octet-stream;base64,QUJD',
    }));
    serve([message('m1', { attachments: files })]);
    let next = 0;
    shell.on('register_attachment_download', () => `download-${++next}`);
    shell.on('wait_attachment_download', (args) => {
      if (args['id'] === 'download-2') throw new Error('The download was interrupted or cancelled.');
      return null;
    });
    shell.on('cancel_attachment_download', () => null);
    const created: string[] = [];
    const revoked: string[] = [];
    Object.assign(URL, {
      createObjectURL: () => {
        created.push(`blob:velmora://localhost/${created.length}`);
        return created[created.length - 1];
      },
      revokeObjectURL: (url: string) => revoked.push(url),
    });
    const saved: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      saved.push(this.download);
    });
    await mount();
    await open('m1');
    const section = root.querySelector('.sp-attachments') as HTMLElement;
    expect(section.querySelector('h3')?.textContent).toBe('Attachments 3');
    await click(button('Download all', section));
    expect(saved).toEqual(['a.txt', 'b.txt', 'c.txt']);
    expect(shell.callsOf('cancel_attachment_download')).toEqual([
      { id: 'download-1' },
      { id: 'download-2' },
      { id: 'download-3' },
    ]);
    expect(revoked).toEqual(created);
    const notice = section.querySelector('.sp-e4-transfer-notice') as HTMLElement;
    expect(notice.textContent).toBe('Processed 2 of 3 files. Could not download: 1.');
    expect(notice.classList.contains('is-error')).toBe(true);
  });

  it('ignores a second "Download all" while the first one runs', async () => {
    serve([
      message('m1', {
        attachments: [{ name: 'a.bin', type: 'file', data: 'data:application/octet-stream;base64,QUJD' }],
      }),
    ]);
    const wait = deferred<unknown>();
    shell.on('register_attachment_download', () => 'download-1');
    shell.on('wait_attachment_download', () => wait.promise);
    shell.on('cancel_attachment_download', () => null);
    Object.assign(URL, { createObjectURL: () => 'blob:velmora://localhost/x', revokeObjectURL: () => undefined });
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => undefined);
    await mount();
    await open('m1');
    const section = root.querySelector('.sp-attachments') as HTMLElement;
    await click(button('Download all', section));
    expect(button('Download all', section).disabled).toBe(true);
    await click(button('Download all', section));
    expect(shell.callsOf('register_attachment_download')).toHaveLength(1);
    wait.resolve(null);
    await flush();
    expect(section.querySelector('.sp-e4-transfer-notice')?.textContent).toBe('Downloaded.');
    expect(shell.callsOf('cancel_attachment_download')).toEqual([{ id: 'download-1' }]);
  });
});

describe('replies', () => {
  it('hands the inline host to the composer and saves the reply before Escape closes it', async () => {
    serve([message('m1')]);
    const saves: Array<(ok: boolean) => void> = [];
    const onReply = vi.fn(() => ({
      save: () => new Promise<boolean>((resolve) => saves.push(resolve)),
      focus: vi.fn(),
    }));
    await mount({ onReply });
    await open('m1');
    await click(button('Reply'));
    expect(onReply).toHaveBeenCalledTimes(1);
    const request = onReply.mock.calls[0] as unknown as [{ kind: string; host: HTMLElement; message: Record }];
    expect(request[0].kind).toBe('reply');
    expect(request[0].message.id).toBe('m1');
    expect(request[0].host.classList.contains('sp-e4-inline-host')).toBe(true);
    expect(button('Continue')).toBeDefined();

    const escape = async (): Promise<void> => {
      await act(async () => {
        document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
      });
      await flush();
    };
    await escape();
    saves.shift()?.(false);
    await flush();
    expect(root.querySelector('.sp-e4-inline-host')).not.toBeNull();
    await escape();
    saves.shift()?.(true);
    await flush();
    expect(root.querySelector('.sp-e4-inline-host')).toBeNull();
    expect(root.querySelector('.sp-reply-card')?.textContent).toBe('Reply to AnnWrite a reply');

    // Going back to the list leaves the message the same way: the reader closes only once the reply is kept.
    await click(button('Reply'));
    for (const saved of [false, true]) {
      await click(button('Back to the message list'));
      saves.shift()?.(saved);
      await flush();
      expect(root.querySelector('.sp-e4-inline-host') !== null).toBe(!saved);
    }
    expect(root.querySelector('.sp-reader-empty-title')?.textContent).toBe('Select a message');
  });

  it('keeps an open reply before another conversation member replaces it, and saves it only once at a time', async () => {
    const parent = message('p1', { time: '09:00', remote: remote({ messageId: '<p1@example.org>' }) });
    const reply = message('r1', {
      time: '11:00',
      remote: remote({ messageId: '<r1@example.org>' }),
      inReplyTo: '<p1@example.org>',
      references: ['<p1@example.org>'],
    });
    serve([parent, reply]);
    const saves: Array<(ok: boolean) => void> = [];
    const save = vi.fn(() => new Promise<boolean>((resolve) => saves.push(resolve)));
    await mount({ onReply: () => ({ save, focus: vi.fn() }) });
    await open('r1');
    await click(button('Expand reply list'));
    await click(button('Reply'));
    const member = (): HTMLButtonElement =>
      [...root.querySelectorAll<HTMLButtonElement>('.sp-e4-thread-item')].find(
        (item) => item.getAttribute('aria-current') !== 'true',
      ) as HTMLButtonElement;
    const subject = (): string => root.querySelector('.sp-message-header h2')?.textContent ?? '';
    const escape = async (): Promise<void> => {
      await act(async () => {
        document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
      });
      await flush();
    };

    // Escape while that save runs is swallowed: no second save, the reader stays.
    await escape();
    await escape();
    expect(save).toHaveBeenCalledTimes(1);
    saves.shift()?.(false);
    await flush();

    await click(member());
    expect(save).toHaveBeenCalledTimes(2);
    expect(root.querySelector('.mail-activity')?.textContent).toContain('Saving reply…');
    expect(subject()).toBe('Subject r1');
    saves.shift()?.(false);
    await flush();
    expect(subject()).toBe('Subject r1');
    expect(root.querySelector('.sp-e4-inline-host')).not.toBeNull();

    await click(member());
    saves.shift()?.(true);
    await flush();
    expect(subject()).toBe('Subject p1');
    expect(root.querySelector('.mail-activity')).toBeNull();
  });

  it('keeps the member chosen in the reply list when the selected record is merged into its server copy', async () => {
    const id = (uid: number): string => `remote:live:a:${'ab'.repeat(32)}:7:${uid}`;
    const parent = message(id(1), {
      subject: 'Parent',
      time: '09:00',
      remote: remote({ uid: 1, messageId: '<p1@example.org>' }),
    });
    const reply = message(id(2), {
      subject: 'Reply',
      time: '11:00',
      remote: remote({ uid: 2, messageId: '<r1@example.org>' }),
      inReplyTo: '<p1@example.org>',
      references: ['<p1@example.org>'],
    });
    serve([parent, reply]);
    await mount();
    await open(id(2));
    await click(button('Expand reply list'));
    const other = [...root.querySelectorAll<HTMLButtonElement>('.sp-e4-thread-item')].find(
      (item) => item.getAttribute('aria-current') !== 'true',
    );
    await click(other as HTMLButtonElement);
    expect(root.querySelector('.sp-message-header h2')?.textContent).toBe('Parent');

    // The selected row's record comes back under another id that names the old one as merged into it.
    backend.messages = [
      parent,
      { ...reply, id: id(3), remote: remote({ uid: 3, messageId: '<r1@example.org>', aliasIds: [id(2)] }) },
    ];
    await act(async () => {
      shell.fire('quon:real-mail-changed', null);
      await new Promise((resolve) => setTimeout(resolve, 400));
    });
    await flush();
    expect(root.querySelector('.sp-mail-row.current')?.getAttribute('data-id')).toBe(id(3));
    expect(root.querySelector('.sp-message-header h2')?.textContent).toBe('Parent');
  });

  it('starts a reply chosen from the menu for the open message that is still downloading', async () => {
    serve([message('m1', { remote: remote({ loaded: false, renderVersion: 0 }) })]);
    const answer = deferred<unknown>();
    shell.on('fetch_real_message', () => answer.promise);
    const onReply = vi.fn(() => ({ save: async () => true, focus: () => undefined }));
    await mount({ onReply });
    await open('m1');
    await chooseFromRowMenu('Reply');
    expect(onReply).not.toHaveBeenCalled();
    backend.messages[0] = message('m1', { body: ['Now complete'] });
    answer.resolve(backend.messages[0]);
    await flush();
    expect(onReply).toHaveBeenCalledTimes(1);
  });

  it('starts a reply chosen from the menu once the message has been downloaded', async () => {
    serve([message('m1', { remote: remote({ loaded: false, renderVersion: 0 }) })]);
    const answer = deferred<unknown>();
    shell.on('fetch_real_message', () => answer.promise);
    const onReply = vi.fn(() => ({ save: async () => true, focus: () => undefined }));
    await mount({ onReply });
    await chooseFromRowMenu('Reply');
    expect(root.querySelector('.sp-message-header h2')?.textContent).toBe('Subject m1');
    expect(onReply).not.toHaveBeenCalled();
    backend.messages[0] = message('m1', { body: ['Now complete'] });
    answer.resolve(backend.messages[0]);
    await flush();
    expect(onReply).toHaveBeenCalledTimes(1);
    expect(root.querySelector('.sp-e4-inline-host')).not.toBeNull();
  });
});
