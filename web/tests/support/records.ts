// A stored message record as the engine lists it, with plain defaults that a
// test overrides where its case needs.
export type MailRecord = { [key: string]: unknown; id: string };

export const mailRecord = (id: string, extra: Partial<MailRecord> = {}): MailRecord => ({
  id,
  account: 'live:a',
  folder: 'inbox',
  sender: `Sender ${id}`,
  email: `${id}@example.com`,
  subject: `Subject ${id}`,
  date: '2024-05-10',
  time: '10:00',
  unread: false,
  ...extra,
});
