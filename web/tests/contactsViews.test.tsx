import { render } from 'preact';
import { act } from 'preact/test-utils';
import { useState } from 'preact/hooks';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { shell } from './support/fakeNative';
import { flush } from './support/dom';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { ContactsProvider, ContactPinsContext } = await import('../src/contacts/ContactsProvider');
const { ContactsStore } = await import('../src/contacts/contactsStore');
const { RecipientField } = await import('../src/contacts/RecipientField');
const { ContactsPanel } = await import('../src/contacts/ContactsPanel');
const { switchLanguage } = await import('./support/language');
const { LanguageRoot } = await import('../src/foundation/LanguageRoot');
type Contact = import('../src/contacts/contactModel').Contact;
type Recipient = import('../src/contacts/contactModel').Recipient;

const person = (id: string, name: string, email: string, extra: Partial<Contact> = {}): Contact => ({
  id,
  name,
  email,
  company: '',
  favorite: false,
  uses: 0,
  lastUsed: 0,
  ...extra,
});

let root: HTMLElement;
let stored: Contact[];

async function withStore(
  children: preact.ComponentChildren,
  pinned: string[] = [],
): Promise<InstanceType<typeof ContactsStore>> {
  shell.on('read_contacts', () => stored);
  shell.on('save_contacts', (args) => {
    stored = args['contacts'] as Contact[];
    return { schemaVersion: 1, status: 'saved', contacts: stored };
  });
  const store = new ContactsStore({ app: true });
  const pins = { isPinned: (id: string) => pinned.includes(id), toggle: () => undefined };
  await act(async () => {
    render(
      <ContactsProvider store={store}>
        <ContactPinsContext.Provider value={pins}>{children}</ContactPinsContext.Provider>
      </ContactsProvider>,
      root,
    );
  });
  await flush();
  return store;
}

const input = (): HTMLInputElement => root.querySelector('input[name="to"]') as HTMLInputElement;

async function typeInto(element: HTMLInputElement, value: string): Promise<void> {
  await act(async () => {
    element.value = value;
    element.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function key(element: HTMLElement, name: string): Promise<void> {
  await act(async () => {
    element.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
  });
}

function Field({ record }: { record: (value: { recipients: Recipient[]; query: string }) => void }) {
  const [recipients, setRecipients] = useState<Recipient[]>([]);
  const [query, setQuery] = useState('');
  record({ recipients, query });
  return (
    <RecipientField
      label="To"
      name="to"
      recipients={recipients}
      query={query}
      onQuery={setQuery}
      onChange={setRecipients}
    />
  );
}

beforeEach(() => {
  shell.reset();
  localStorage.clear();
  stored = [
    person('1', 'Ann Favourite', 'ann.fav@example.com', { favorite: true }),
    person('2', 'Ann Pinned', 'ann.pin@example.com'),
    person('3', 'Bob', 'bob@example.com'),
  ];
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root') as HTMLElement;
});

afterEach(async () => {
  await act(async () => render(null, root));
});

describe('recipient field', () => {
  it('suggests the pinned contact first and takes the first suggestion with Tab after a partial name', async () => {
    let value = { recipients: [] as Recipient[], query: '' };
    await withStore(<Field record={(next) => (value = next)} />, ['2']);
    await typeInto(input(), 'ann');
    const options = [...root.querySelectorAll('[role="option"]')].map(
      (item) => item.querySelector('.sp-recipient-suggestion-email')?.textContent,
    );
    expect(options).toEqual(['ann.pin@example.com', 'ann.fav@example.com']);
    expect(root.querySelector('[role="listbox"]')?.getAttribute('aria-label')).toBe('To contact suggestions');
    await key(input(), 'ArrowDown');
    await key(input(), 'ArrowDown');
    expect(root.querySelector('[aria-selected="true"] .sp-recipient-suggestion-email')?.textContent).toBe(
      'ann.pin@example.com',
    );
    await key(input(), 'Tab');
    expect(value).toEqual({ recipients: [{ email: 'ann.pin@example.com', name: 'Ann Pinned' }], query: '' });
    expect(input().value).toBe('ann.pin@example.com, ');
  });

  it('lets Escape through to the composer unless a suggestion list shows', async () => {
    await withStore(<Field record={() => undefined} />);
    const escape = async (): Promise<boolean> => {
      const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
      await act(async () => {
        input().dispatchEvent(event);
      });
      return event.defaultPrevented;
    };
    for (const [typed, listShown] of [
      ['nobody@example.com', false],
      ['bo', true],
    ] as const) {
      await typeInto(input(), typed);
      expect(root.querySelector('[role="listbox"]') !== null).toBe(listShown);
      expect(await escape()).toBe(listShown);
      expect(root.querySelector('[role="listbox"]')).toBeNull();
    }
  });

  it('commits a full valid address with Tab instead of taking a suggestion', async () => {
    let value = { recipients: [] as Recipient[], query: '' };
    await withStore(<Field record={(next) => (value = next)} />);
    await typeInto(input(), 'bob@example.co');
    await typeInto(input(), 'ann@example.com');
    await key(input(), 'Tab');
    expect(value.recipients).toEqual([{ email: 'ann@example.com', name: '' }]);
  });

  it('turns two addresses and a bad piece into two recipients on leaving, keeping the bad piece with an alert', async () => {
    let value = { recipients: [] as Recipient[], query: '' };
    await withStore(<Field record={(next) => (value = next)} />);
    await typeInto(input(), 'x@example.com; oops; y@example.com');
    await act(async () => {
      input().focus();
      input().blur();
    });
    expect(value).toEqual({
      recipients: [
        { email: 'x@example.com', name: '' },
        { email: 'y@example.com', name: '' },
      ],
      query: 'oops',
    });
    expect(root.querySelector('[role="alert"]')?.textContent).toBe('Check the email address.');
  });
});

describe('contacts panel', () => {
  const buttonNamed = (label: string): HTMLButtonElement | undefined =>
    [...root.querySelectorAll<HTMLButtonElement>('button')].find(
      (item) => item.getAttribute('aria-label') === label || item.textContent?.trim() === label,
    );

  it('groups pinned and favourite contacts and marks recipients already added in picking mode', async () => {
    const chosen: Recipient[] = [];
    await withStore(
      <ContactsPanel
        picking
        selected={[{ email: 'BOB@example.com', name: '' }]}
        onClose={() => undefined}
        onChoose={(recipient) => chosen.push(recipient)}
      />,
      ['2'],
    );
    expect([...root.querySelectorAll('.sp-contacts-group')].map((item) => item.textContent)).toEqual([
      'PINNED',
      'FAVOURITES',
      'ALL CONTACTS',
    ]);
    expect(buttonNamed('Added: Bob')?.disabled).toBe(true);
    await act(async () => buttonNamed('Add recipient: Ann Pinned')?.click());
    await act(async () => (root.querySelector('[data-id="3"] .sp-contact-row-main') as HTMLElement).click());
    expect(chosen).toEqual([{ email: 'ann.pin@example.com', name: 'Ann Pinned' }]);
  });

  it('orders the list by the collation of the language it speaks, switched at once', async () => {
    // Polish sorts Ł after every L; English reads it as an L.
    stored = [person('1', 'Łabędź', 'a@example.com'), person('2', 'Lwów', 'b@example.com')];
    const order = (): string[] =>
      [...root.querySelectorAll<HTMLElement>('.sp-contact-row')].map((row) => row.dataset['id'] ?? '');
    await switchLanguage('pl');
    try {
      const onClose = (): void => undefined;
      await withStore(<LanguageRoot>{() => <ContactsPanel onClose={onClose} />}</LanguageRoot>);
      expect(order()).toEqual(['2', '1']);
      await switchLanguage('en');
      expect(order()).toEqual(['1', '2']);
      await switchLanguage('pl');
      expect(order()).toEqual(['2', '1']);
    } finally {
      await switchLanguage('en');
    }
  });

  it('opens the contact of an initial recipient, or a new contact that Cancel closes with the panel', async () => {
    let closed = 0;
    await withStore(
      <ContactsPanel initialRecipient={{ email: 'Bob@Example.com', name: '' }} onClose={() => (closed += 1)} />,
    );
    expect(root.querySelector('.sp-contact-card h3')?.textContent).toBe('Bob');
    await act(async () => render(null, root));

    await withStore(
      <ContactsPanel
        saveOnly={false}
        initialRecipient={{ email: 'new@example.com', name: 'New Person' }}
        onClose={() => (closed += 1)}
      />,
    );
    const fields = [...root.querySelectorAll<HTMLInputElement>('.sp-contact-editor input')];
    expect(fields.map((field) => field.value).slice(0, 2)).toEqual(['New Person', 'new@example.com']);
    await act(async () => buttonNamed('Cancel')?.click());
    expect(closed).toBe(1);
  });

  it.each([
    ['a 100,004-character name', 'N'.repeat(100_004), 'N'.repeat(100)],
    ['a name whose 100th unit starts an emoji', `${'N'.repeat(99)}😀 tail`, 'N'.repeat(99)],
  ])('saves a contact from a header with %s cut to the name limit', async (_case, name, saved) => {
    await withStore(<ContactsPanel initialRecipient={{ email: 'long@example.com', name }} onClose={() => undefined} />);
    const field = root.querySelector<HTMLInputElement>('.sp-contact-editor input') as HTMLInputElement;
    expect(field.value).toBe(saved);
    await act(async () => buttonNamed('Save contact')?.click());
    await flush();
    expect(stored[0]).toMatchObject({ name: saved, email: 'long@example.com' });
  });

  it('shows a stored long name with a bidi override in isolates, cut with its beginning as tooltip', async () => {
    const name = `${'Wide name '.repeat(10_000)}\u202e`;
    stored = [person('9', name, 'wide@example.com', { associations: ['k\u202ey'] })];
    await withStore(<ContactsPanel onClose={() => undefined} />);
    const row = root.querySelector('[data-id="9"]') as HTMLElement;
    const shown = [...row.querySelectorAll('.sp-contact-row-name, .sp-contact-row-email, .sp-keyword-tag')];
    expect(shown.map((element) => [element.localName, element.textContent, element.getAttribute('title')])).toEqual([
      ['bdi', name, `${name.slice(0, 1000)}…`],
      ['bdi', 'wide@example.com', 'wide@example.com'],
      ['bdi', 'k\u202ey', 'ky'],
    ]);
    await act(async () => (row.querySelector('.sp-contact-row-main') as HTMLElement).click());
    const heading = root.querySelector('.sp-contact-card h3') as HTMLElement;
    expect([heading.querySelector('bdi')?.textContent, heading.getAttribute('title')]).toEqual([
      name,
      `${name.slice(0, 1000)}…`,
    ]);
  });

  it('checks the editor’s fields in order and saves a new contact with its keywords', async () => {
    await withStore(<ContactsPanel onClose={() => undefined} />);
    await act(async () => buttonNamed('Add contact')?.click());
    const [name, email] = [
      ...root.querySelectorAll<HTMLInputElement>('.sp-contact-editor input'),
    ] as HTMLInputElement[];
    const save = async (): Promise<string> => {
      await act(async () => buttonNamed('Save contact')?.click());
      await flush();
      return root.querySelector('.sp-contact-editor [role="alert"]')?.textContent ?? '';
    };
    expect(await save()).toBe('Enter the contact’s name.');
    await typeInto(name as HTMLInputElement, '\u2066\u2066\u200b\u202e ');
    expect(await save()).toBe('Enter the contact’s name.');
    await typeInto(name as HTMLInputElement, '  Zoe Żak ');
    await typeInto(email as HTMLInputElement, 'zoe@');
    expect(await save()).toBe('Enter a valid email address.');
    await typeInto(email as HTMLInputElement, 'BOB@example.com');
    expect(await save()).toBe('This address is already in your address book.');
    await typeInto(email as HTMLInputElement, 'zoe@example.com');
    const keywords = root.querySelector<HTMLInputElement>('.sp-keyword-input') as HTMLInputElement;
    await typeInto(keywords, 'remont Remont, wydarzenia');
    await typeInto(keywords, 'wydarzenia ogród');
    expect(await save()).toBe('');
    expect(stored[0]).toMatchObject({
      name: 'Zoe Żak',
      email: 'zoe@example.com',
      initials: 'ZŻ',
      color: 'purple',
      favorite: false,
      uses: 0,
      associations: ['remont', 'wydarzenia', 'ogród'],
    });
    expect(root.querySelector('.sp-contact-card h3')?.textContent).toBe('Zoe Żak');
  });
});
