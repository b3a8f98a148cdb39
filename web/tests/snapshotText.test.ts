import { describe, expect, it } from 'vitest';
import { SnapshotText } from '../src/engine/snapshotText';

/** Feeds `text` cut at the given places; returns the reader and the record counts after each piece. */
function feed(text: string, cuts: number[]): { reader: SnapshotText; counts: number[] } {
  const reader = new SnapshotText();
  const counts: number[] = [];
  let at = 0;
  for (const cut of [...cuts, text.length]) {
    counts.push(reader.push(text.slice(at, cut)));
    at = cut;
  }
  return { reader, counts };
}

const record = (id: string, body: string) => ({ id, account: 'live:1', subject: `S ${id}`, body: [body] });

describe('SnapshotText', () => {
  const answer = {
    accounts: [{ id: 'live:1', email: 'a@example.com', provider: 'imap' }],
    messages: [
      record('m1', 'plain'),
      // Text that looks like structure, escapes of every kind, and a key named "messages" inside a record.
      { ...record('m2', 'a "quoted" ], {"messages":[1,2]}, \\ back\\slash \n line'), messages: ['x'] },
      record('m3', 'Zażółć 📧 \u2028'),
    ],
  };
  const text = JSON.stringify(answer);

  it('gives the same value as parsing the whole text, wherever the pieces are cut', () => {
    // Every cut place, including inside keys, strings, escapes and between records.
    for (let cut = 0; cut <= text.length; cut += 1) {
      const { reader } = feed(text, [cut]);
      expect(reader.end(), `cut at ${cut}`).toEqual(answer);
    }
    const { reader } = feed(
      text,
      Array.from({ length: text.length }, (_, i) => i),
    );
    expect(reader.end()).toEqual(answer);
  });

  it('counts a record once its text is complete, and shows the head before the rest', () => {
    const first = text.indexOf('},{') + 1;
    const { reader, counts } = feed(text, [first, first + 1]);
    expect(counts).toEqual([0, 1, 3]);
    expect(new SnapshotText().head()).toBeUndefined();
    const early = new SnapshotText();
    early.push(text.slice(0, first + 1));
    expect(early.head()).toEqual({ accounts: answer.accounts, messages: [] });
    expect(early.messages).toEqual([answer.messages[0]]);
    expect(reader.end()).toEqual(answer);
  });

  it('reads white space, an empty list and other keys as JSON.parse does', () => {
    const cases = [
      '{"accounts":[],"messages":[]}',
      ' { "messages" : [ {"id":"a"} , {"id":"b"} ] , "accounts" : [ ] } ',
      '{"accounts":[],"other":[[1],[2]],"messages":[ ]}',
      '{"accounts":[]}',
    ];
    for (const whole of cases) {
      const { reader } = feed(whole, [5, 17]);
      expect(reader.end(), whole).toEqual(JSON.parse(whole));
    }
  });

  it('fails on a text that is cut short or not JSON', () => {
    const cases = [
      text.slice(0, -1),
      text.slice(0, text.indexOf('plain')),
      '{"accounts":[],"messages":[{"id":"a"},]}',
      '{"accounts":[],"messages":[{"id":"a"} {"id":"b"}]}',
      '{"accounts":[],"messages":[{"id":"a"}]',
    ];
    for (const broken of cases) {
      expect(() => feed(broken, [3]).reader.end(), broken).toThrow();
    }
  });
});
