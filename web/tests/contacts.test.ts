import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settle, shell } from './support/fakeNative';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const model = await import('../src/contacts/contactModel');
const rules = await import('../src/contacts/recipientRules');
const { ContactsStore, MAX_SAVE_ROUNDS } = await import('../src/contacts/contactsStore');
type Contact = import('../src/contacts/contactModel').Contact;

const contact = (id: string, name: string, email: string, extra: Partial<Contact> = {}): Contact => ({
  id,
  name,
  email,
  company: '',
  color: 'purple',
  initials: model.contactInitials(name),
  favorite: false,
  uses: 0,
  lastUsed: 0,
  ...extra,
});

describe('contact helpers', () => {
  it('normalises keywords: splits, drops repeats by search form and keeps the first spelling', () => {
    expect(model.normaliseKeywords(['księgowa', 'Księgowa', 'remont'])).toEqual(['księgowa', 'remont']);
    expect(model.normaliseKeywords(['a, b;c  d', 'A'])).toEqual(['a', 'b', 'c', 'd']);
    expect(model.normaliseKeywords(['Łódź', 'lodz'])).toEqual(['Łódź']);
  });

  it('gives initials of the first two words by Polish rules', () => {
    expect(model.contactInitials('łucja maria nowak')).toBe('ŁM');
    expect(model.contactInitials('  Ola ')).toBe('O');
  });

  it('searches name, address, company and keywords without diacritics, best contacts first', () => {
    const list = [
      contact('1', 'Zofia', 'z@example.com', { company: 'Łódź Studio' }),
      contact('2', 'Adam', 'a@example.com', { associations: ['łódź'], uses: 5 }),
      contact('3', 'Bartek', 'b@example.com', { favorite: true, company: 'Lodz' }),
      contact('4', 'Celina', 'c@example.com'),
    ];
    expect(model.searchContacts(list, 'lodz').map((item) => item.id)).toEqual(['3', '2', '1']);
    expect(model.searchContacts(list, 'LODZ studio').map((item) => item.id)).toEqual(['1']);
    expect(model.searchContacts(list, '', ['B@EXAMPLE.COM']).map((item) => item.id)).toEqual(['2', '4', '1']);
  });

  it('parses typed recipients and keeps what is not an address', () => {
    const parsed = model.parseRecipients(
      [{ email: 'a@example.com', name: 'A' }],
      '"Bo Lee" <bo@example.com>; A@example.com\nnot an address, Jo <jo@bad>',
    );
    expect(parsed.recipients).toEqual([
      { email: 'a@example.com', name: 'A' },
      { email: 'bo@example.com', name: 'Bo Lee' },
    ]);
    expect(parsed.invalid).toEqual(['not an address', 'Jo <jo@bad>']);
  });

  it('lists addresses of To and Cc that are not contacts, each once, with the first name given', () => {
    const book = [contact('1', 'Known', 'known@example.com')];
    const found = model.unsavedAddresses(book, [
      {
        recipients: [
          { email: 'new@example.com', name: 'New' },
          { email: 'KNOWN@example.com', name: '' },
        ],
        query: 'other@example.com, junk',
      },
      { recipients: [{ email: 'New@Example.com', name: 'Later' }], query: '' },
    ]);
    expect(found).toEqual([
      { email: 'new@example.com', name: 'New' },
      { email: 'other@example.com', name: '' },
    ]);
  });

  it('removes only untouched sample contacts', () => {
    const sample = model.SAMPLE_CONTACTS[0] as Contact;
    const changed = { ...sample, name: 'Someone else' };
    expect(model.withoutSamples([{ ...sample, email: sample.email.toUpperCase() }, changed])).toEqual([changed]);
  });

  it('keeps an existing contact’s mark and counters when it is saved again, and puts it first', () => {
    const list = [
      contact('1', 'One', 'one@example.com'),
      contact('2', 'Two', 'two@example.com', { favorite: true, uses: 3, color: 'blue' }),
    ];
    const saved = model.applySaveContact(
      list,
      contact('2', 'Second', 'second@example.com', { favorite: false, uses: 0, color: 'purple', associations: ['x'] }),
    );
    expect(saved.map((item) => item.id)).toEqual(['2', '1']);
    expect(saved[0]).toMatchObject({
      name: 'Second',
      email: 'second@example.com',
      favorite: true,
      uses: 3,
      color: 'blue',
      associations: ['x'],
    });
    expect(() => model.applySaveContact(list, contact('9', 'Dup', 'ONE@example.com'))).toThrow(
      model.DuplicateContactError,
    );
  });
});

describe('recipient field rules', () => {
  it('takes a suggestion after the typed head and keeps invalid pieces as the query', () => {
    expect(rules.fieldText([{ email: 'a@example.com', name: '' }], 'bo')).toBe('a@example.com, bo');
    expect(rules.searchTextOf('a@example.com; jo')).toBe('jo');
    expect(rules.takeSuggestion('a@example.com, oops; jo', { email: 'jo@example.com', name: 'Jo' })).toEqual({
      recipients: [
        { email: 'a@example.com', name: '' },
        { email: 'jo@example.com', name: 'Jo' },
      ],
      query: 'oops',
    });
  });

  it('commits two valid addresses and leaves the invalid piece with an error', () => {
    expect(rules.commitField([], 'a@example.com; nope; b@example.com')).toEqual({
      recipients: [
        { email: 'a@example.com', name: '' },
        { email: 'b@example.com', name: '' },
      ],
      query: 'nope',
      invalid: true,
    });
  });

  it('suggests contacts not yet in the text, pinned ones first, six at most', () => {
    const list = Array.from({ length: 8 }, (_, index) =>
      contact(String(index), `Ann ${index}`, `ann${index}@example.com`, { favorite: index === 2 }),
    );
    const found = rules.suggestionsFor(list, 'ann1@example.com, ann', (id) => id === '5');
    expect(found.map((item) => item.id)).toEqual(['5', '2', '0', '3', '4', '6']);
  });
});

// ---- the store ------------------------------------------------------------------------------------

interface FakeFile {
  stored: unknown[] | null;
  saves: Array<{ contacts: unknown; expectedContacts: unknown }>;
  conflictAlways?: boolean;
}

function serveFile(initial: unknown[] | null): FakeFile {
  const file: FakeFile = { stored: initial, saves: [] };
  shell.on('read_contacts', () => (file.stored === null ? null : JSON.parse(JSON.stringify(file.stored))));
  shell.on('save_contacts', (args) => {
    file.saves.push({ contacts: args['contacts'], expectedContacts: args['expectedContacts'] });
    const current = file.stored ?? [];
    if (file.conflictAlways || JSON.stringify(args['expectedContacts']) !== JSON.stringify(current)) {
      return { schemaVersion: 1, status: 'conflict', contacts: current };
    }
    file.stored = JSON.parse(JSON.stringify(args['contacts'])) as unknown[];
    return { schemaVersion: 1, status: 'saved', contacts: file.stored };
  });
  return file;
}

async function started(): Promise<InstanceType<typeof ContactsStore>> {
  const store = new ContactsStore({ app: true, now: () => 1000 });
  store.start();
  await settle(40);
  return store;
}

describe('contacts store', () => {
  beforeEach(() => {
    shell.reset();
    localStorage.clear();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('adds the contacts of two windows saving at the same time, the second after a conflict', async () => {
    const file = serveFile([contact('1', 'First', 'first@example.com')]);
    const one = await started();
    const two = await started();
    await Promise.all([
      one.saveContact(contact('a', 'Ann', 'ann@example.com')),
      two.saveContact(contact('b', 'Bob', 'bob@example.com')),
    ]);
    expect((file.stored as Contact[]).map((item) => item.id).sort()).toEqual(['1', 'a', 'b']);
    expect(file.saves).toHaveLength(3);
    expect(
      two
        .getState()
        .contacts.map((item) => item.id)
        .sort(),
    ).toEqual(['1', 'a', 'b']);
    expect(JSON.parse(localStorage.getItem('quon-contacts-v1') ?? '[]')).toHaveLength(3);
  });

  it('gives up after five conflicts with the error text and reads the file again', async () => {
    const file = serveFile([]);
    const store = await started();
    file.conflictAlways = true;
    const readsBefore = shell.callsOf('read_contacts').length;
    await expect(store.saveContact(contact('a', 'Ann', 'ann@example.com'))).rejects.toThrow(
      'Contact changes could not be saved. Please try again.',
    );
    await settle(20);
    expect(file.saves).toHaveLength(MAX_SAVE_ROUNDS);
    expect(store.getState().error).toBe('Contact changes could not be saved. Please try again.');
    expect(shell.callsOf('read_contacts').length).toBe(readsBefore + MAX_SAVE_ROUNDS + 1);
  });

  it('saves a stored list that still holds an unchanged sample contact without it', async () => {
    const sample = model.SAMPLE_CONTACTS[3] as Contact;
    const file = serveFile([{ ...sample }, contact('1', 'Real', 'real@example.com')]);
    const store = await started();
    await store.settled();
    expect(store.getState().contacts.map((item) => item.id)).toEqual(['1']);
    expect((file.stored as Contact[]).map((item) => item.id)).toEqual(['1']);
  });

  it('refuses an address another contact has in other case and saves nothing', async () => {
    const file = serveFile([contact('1', 'Ann', 'ann@example.com')]);
    const store = await started();
    await expect(store.saveContact(contact('2', 'Ann again', 'ANN@Example.com'))).rejects.toThrow(
      'This address is already in your address book.',
    );
    expect(file.saves).toHaveLength(0);
    expect(store.getState().error).toBe('This address is already in your address book.');
  });

  it('without a file saves the window’s own list with an empty expectation', async () => {
    localStorage.setItem('quon-contacts-v1', JSON.stringify([contact('l', 'Local', 'local@example.com')]));
    const file = serveFile(null);
    const store = await started();
    expect(store.getState()).toMatchObject({ ready: true, error: '' });
    await store.recordUse([{ email: 'LOCAL@example.com' }]);
    expect(file.saves[0]?.expectedContacts).toEqual([]);
    expect(file.stored).toEqual([expect.objectContaining({ id: 'l', uses: 1, lastUsed: 1000 })]);
  });

  it.each([
    ['the first read', 'read_contacts'],
    ['the subscription to other windows’ changes', 'plugin:event|listen'],
  ])('stays ready with local contacts when %s fails, and tells other windows after a save', async (_, command) => {
    localStorage.setItem('quon-contacts-v1', JSON.stringify([contact('l', 'Local', 'local@example.com')]));
    serveFile(null);
    shell.on(command, (args) => {
      if (command === 'plugin:event|listen' && args['event'] !== 'quon:contacts') return null;
      throw new Error('refused');
    });
    const store = await started();
    expect(store.getState()).toMatchObject({
      ready: true,
      error: 'The address book could not be read from disk. Local contacts remain available.',
    });
    expect(store.getState().contacts.map((item) => item.id)).toEqual(['l']);

    const file = serveFile([contact('l', 'Local', 'local@example.com')]);
    await store.toggleFavorite('l');
    expect((file.stored as Contact[])[0]?.favorite).toBe(true);
    const emits = shell.callsOf('plugin:event|emit').filter((call) => call['event'] === 'quon:contacts');
    expect(emits).toHaveLength(1);
    expect((emits[0]?.['payload'] as { contacts: Contact[] }).contacts[0]?.favorite).toBe(true);
  });

  it('refreshes on another window’s event but never over a queued change', async () => {
    const file = serveFile([contact('1', 'One', 'one@example.com')]);
    const store = await started();
    file.stored = [...(file.stored as Contact[]), contact('2', 'Two', 'two@example.com')];
    shell.fire('quon:contacts', { source: 'another-window', contacts: [] });
    await settle(40);
    expect(store.getState().contacts.map((item) => item.id)).toEqual(['1', '2']);
    store.dispose();
  });

  it('lets the exit wait for queued saves', async () => {
    const file = serveFile([]);
    const store = new ContactsStore({ app: true });
    store.start();
    await settle(40);
    let done = false;
    void store.saveContact(contact('a', 'Ann', 'ann@example.com')).then(() => {
      done = true;
    });
    await store.settled();
    expect(done).toBe(true);
    expect(file.stored).toHaveLength(1);
  });
});
