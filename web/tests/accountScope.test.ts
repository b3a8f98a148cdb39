import { afterEach, describe, expect, it } from 'vitest';
import { setUiLanguagePreference } from '../src/foundation/language';
import {
  accountIdentities,
  connectedCountText,
  identityColour,
  normaliseAccountPreferences,
  orderAccounts,
  recordVisit,
  scopeName,
  scopedAccount,
  storedAccountPreferences,
  USAGE_LIMIT,
  type AccountPreferences,
  type AccountSort,
} from '../src/components/accountScope';

const account = (id: string, email: string) => ({ id, email, provider: 'imap' });

afterEach(async () => {
  await setUiLanguagePreference('en');
});

describe('account preferences', () => {
  it('normalises what was stored', () => {
    const usage = JSON.parse(
      '{"all":{"visits":9},"  ":{"visits":9},"constructor":{"visits":2.9,"lastUsed":-5},"__proto__":{"visits":"3","lastUsed":1e300},"live:x":null}',
    ) as unknown;
    const preferences = normaliseAccountPreferences({ sort: 'recent', usage });
    expect(preferences.sort).toBe('recent');
    expect(Object.keys(preferences.usage).sort()).toEqual(['__proto__', 'constructor', 'live:x']);
    expect(preferences.usage['constructor']).toEqual({ visits: 2, lastUsed: 0 });
    expect(preferences.usage['__proto__']).toEqual({ visits: 0, lastUsed: Number.MAX_SAFE_INTEGER });
    expect(preferences.usage['live:x']).toEqual({ visits: 0, lastUsed: 0 });
    expect(normaliseAccountPreferences({ sort: 'alphabetical' }).sort).toBe('most-used');
    expect(normaliseAccountPreferences('x')).toMatchObject({ sort: 'most-used' });
    // The stored form survives JSON with the odd keys intact.
    const again = normaliseAccountPreferences(JSON.parse(JSON.stringify(storedAccountPreferences(preferences))));
    expect(Object.keys(again.usage).sort()).toEqual(['__proto__', 'constructor', 'live:x']);
  });

  it('trims a usage map of 1500 entries to the 1024 most recently used, and keeps a new visit', () => {
    const usage: Record<string, unknown> = {};
    for (let i = 0; i < 1500; i += 1) usage[`live:${String(i).padStart(4, '0')}`] = { visits: 1, lastUsed: i };
    const preferences = normaliseAccountPreferences({ usage });
    const keys = Object.keys(preferences.usage);
    expect(keys).toHaveLength(USAGE_LIMIT);
    expect(keys).toContain('live:1499');
    expect(keys).not.toContain('live:0475');
    expect(keys).toContain('live:0476');
    const visited = recordVisit(preferences, 'live:0000', 0);
    expect(Object.keys(visited.usage)[0]).toBe('live:0000');
    expect(Object.keys(visited.usage)).toHaveLength(USAGE_LIMIT);
  });

  it('counts a visit and refuses "all"', () => {
    let preferences: AccountPreferences = normaliseAccountPreferences(undefined);
    preferences = recordVisit(preferences, 'live:a', 1000);
    preferences = recordVisit(preferences, 'live:a', 2000);
    expect(preferences.usage['live:a']).toEqual({ visits: 2, lastUsed: 2000 });
    expect(recordVisit(preferences, 'all', 3000)).toBe(preferences);
  });
});

describe('account order', () => {
  const accounts = [
    account('live:3', 'Ćma@example.com'),
    account('live:1', 'bob@example.com'),
    account('live:2', 'anna10@example.com'),
    account('live:4', 'anna9@example.com'),
  ];
  const usage = {
    'live:1': { visits: 5, lastUsed: 100 },
    'live:2': { visits: 5, lastUsed: 300 },
    'live:3': { visits: 1, lastUsed: 900 },
  };
  const unread = new Map([
    ['live:4', 3],
    ['live:1', 3],
    ['live:3', 7],
  ]);
  it.each<[AccountSort, string[]]>([
    ['address-asc', ['live:4', 'live:2', 'live:1', 'live:3']],
    ['address-desc', ['live:3', 'live:1', 'live:2', 'live:4']],
    ['unread', ['live:3', 'live:4', 'live:1', 'live:2']],
    ['most-used', ['live:2', 'live:1', 'live:3', 'live:4']],
    ['recent', ['live:3', 'live:2', 'live:1', 'live:4']],
  ])('%s', (sort, expected) => {
    const preferences = normaliseAccountPreferences({ sort, usage });
    expect(orderAccounts(accounts, preferences, unread).map((item) => item.id)).toEqual(expected);
  });
});

describe('account identity and names', () => {
  it('gives every account a stable colour from its id', () => {
    const colour = identityColour('live:abc');
    expect(colour).toMatch(/^hsl\(\d{1,3} (5[5-9]|6[0-6])% (4[4-9]|50)%\)$/);
    expect(identityColour('live:abc')).toBe(colour);
    // FNV-1a of the empty text is the offset basis 2166136261.
    expect(identityColour('')).toBe(
      `hsl(${2166136261 % 360} ${55 + ((2166136261 >>> 10) % 12)}% ${44 + ((2166136261 >>> 20) % 7)}%)`,
    );
    expect(accountIdentities([account('a', ' x@y.z '), account('a', 'q@y.z')])).toEqual([
      { id: 'a', email: 'x@y.z', color: identityColour('a') },
    ]);
  });

  it('names the scope', () => {
    const list = [account('live:1', 'one@example.com'), account('live:2', 'two@example.com')];
    expect(scopeName([], 'all')).toBe('Your mail');
    expect(scopeName(list, 'all')).toBe('All accounts');
    expect(scopeName(list, 'live:2')).toBe('two@example.com');
    expect(scopeName(list, 'live:9')).toBe('Selected account');
    expect(scopeName([list[0]!], 'live:9')).toBe('one@example.com');
    expect(scopedAccount([list[0]!], 'all')?.id).toBe('live:1');
    expect(scopedAccount(list, 'all')).toBeUndefined();
  });

  it('counts connected mailboxes in both languages', async () => {
    expect([1, 2, 5].map(connectedCountText)).toEqual([
      '1 connected mailbox',
      '2 connected mailboxes',
      '5 connected mailboxes',
    ]);
    await setUiLanguagePreference('pl');
    expect([1, 3, 5, 22, 12].map(connectedCountText)).toEqual([
      '1 połączona skrzynka',
      '3 połączone skrzynki',
      '5 połączonych skrzynek',
      '22 połączone skrzynki',
      '12 połączonych skrzynek',
    ]);
  });
});
