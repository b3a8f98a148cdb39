import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settle, shell } from './support/fakeNative';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { readMailPopupRecord, cleanPopupText } = await import('../src/pages/mailPopupRecord');
const { MailPopup } = await import('../src/pages/MailPopup');
const { setUiLanguagePreference } = await import('../src/foundation/language');

const entry = (id: string, sender: string, extra: Record<string, unknown> = {}) => ({
  id,
  sender,
  email: `${sender.toLowerCase()}@example.test`,
  subject: `About ${id}`,
  time: '10:15',
  contact: false,
  ...extra,
});

const record = (extra: Record<string, unknown> = {}) => ({
  count: 1,
  preview: false,
  generation: 1,
  edge: 'bottom',
  durationMs: 8000,
  message: entry('m1', 'Ada'),
  ...extra,
});

describe('popup records', () => {
  it.each([
    ['count 0', record({ count: 0 })],
    ['generation -1', record({ generation: -1 })],
    ['a fractional count', record({ count: 1.5 })],
    ['edge "center"', record({ edge: 'center' })],
    ['a duration that is not a number', record({ durationMs: '8000' })],
    ['a preview that is not a boolean', record({ preview: 1 })],
    ['not an object', [record()]],
  ])('refuses %s', (_name, value) => {
    expect(readMailPopupRecord(value)).toBeNull();
  });

  it.each([
    [500, 1000],
    [60000, 30000],
    [8000, 8000],
  ])('clamps a duration of %i ms to %i ms', (given, kept) => {
    expect(readMailPopupRecord(record({ durationMs: given }))?.durationMs).toBe(kept);
  });

  it('drops invalid entries and keeps one per sender, contacts first, at most the count', () => {
    const read = readMailPopupRecord(
      record({
        count: 2,
        messages: [
          entry('a', 'Ada'),
          entry('b', 'ADA', { email: ' ADA@example.test ' }),
          entry('c', 'Bob', { time: '24:00' }),
          entry('d', 'Cy', { time: '9:05' }),
          entry(' e', 'Dan'),
          entry('f', 'Eve', { contact: true }),
          entry('g', 'Fay'),
        ],
      }),
    );
    expect(read?.messages?.map((m) => m.id)).toEqual(['f', 'a']);
  });

  it('cleans texts: hidden characters become spaces, runs collapse, limits cut', () => {
    expect(cleanPopupText('  A\u200bB\u0007\n\tC\ufeff ', 120)).toBe('A B C');
    const read = readMailPopupRecord(
      record({ message: entry('m1', '', { email: 'x@example.test', subject: 'S'.repeat(300) }) }),
    );
    expect(read?.message?.sender).toBe('x@example.test');
    expect(read?.message?.subject).toHaveLength(240);
    expect(
      readMailPopupRecord(record({ message: entry('m1', 'Ada', { avatar: 'data:text/html;base64,AA==' }) }))?.message
        ?.avatar,
    ).toBeUndefined();
  });
});

describe('the popup page', () => {
  const root = () => document.getElementById('root') as HTMLElement;
  let current: unknown;

  beforeEach(async () => {
    shell.reset();
    shell.on('set_ui_language_settings', (args) => ({ preference: args['preference'], language: args['language'] }));
    await setUiLanguagePreference('pl');
    document.body.innerHTML = '<div id="root"></div>';
    current = record();
    shell.on('read_mail_popup', () => current);
    shell.on('ready_mail_popup', () => null);
    shell.on('open_mail_popup', () => null);
    shell.on('dismiss_mail_popup', () => null);
  });

  afterEach(async () => {
    render(null, root());
    await setUiLanguagePreference('en');
  });

  async function mount(): Promise<void> {
    await act(async () => {
      render(<MailPopup />, root());
      await settle();
    });
    // The read follows the subscription; its answer renders in a later round.
    await act(async () => {
      await settle(100);
    });
  }

  it('renders the read record, reports it ready once and opens it once', async () => {
    await mount();
    const open = root().querySelector('.popup-open') as HTMLButtonElement;
    expect(open.getAttribute('aria-label')).toBe('Otwórz wiadomość od Ada: About m1. 1 nowa wiadomość');
    expect(shell.callsOf('ready_mail_popup')).toEqual([{ generation: 1 }]);
    await act(async () => {
      open.click();
      open.click();
      await settle();
    });
    expect(shell.callsOf('open_mail_popup')).toEqual([{ generation: 1 }]);
    expect(open.disabled).toBe(true);
  });

  it('keeps only newer generations', async () => {
    await mount();
    await act(async () => {
      shell.fire('velmra:mail-popup', record({ generation: 4, count: 3, message: entry('m4', 'Bob') }));
      shell.fire('velmra:mail-popup', record({ generation: 3, count: 9 }));
      await settle();
    });
    expect(root().querySelector('.popup-count')?.textContent).toBe('3 nowe wiadomości →');
    expect(shell.callsOf('ready_mail_popup')).toEqual([{ generation: 1 }, { generation: 4 }]);
  });

  it('lists distinct senders with the remainder in Polish', async () => {
    current = record({
      count: 4,
      messages: [entry('a', 'Ada'), entry('b', 'Ada'), entry('c', 'Ada'), entry('d', 'Bob')],
    });
    await mount();
    expect(root().querySelectorAll('.popup-senders li')).toHaveLength(2);
    const more = root().querySelector('.popup-more');
    expect(more?.textContent).toBe('+ 2 pozostałe');
    expect(more?.getAttribute('aria-label')).toBe('Jeszcze 2 wiadomości w skrzynce');
    expect(root().querySelector('.notification-panel')?.classList.contains('popup-batch')).toBe(true);
  });

  it('shows the settings preview: three samples without ids, listed with their subjects', async () => {
    const sample = (sender: string, subject: string, contact: boolean) =>
      entry('', sender, { subject, contact, time: '09:42' });
    current = record({
      count: 8,
      preview: true,
      messages: [
        sample('Anna Kowalczyk', 'Re: Spotkanie zespołu', true),
        sample('Tomasz Wiśniewski', 'Materiały na jutro', false),
        sample('Maria Nowicka', 'Nowy projekt', true),
      ],
      message: sample('Anna Kowalczyk', 'Re: Spotkanie zespołu', true),
    });
    await mount();
    const rows = [...root().querySelectorAll('.popup-senders li')];
    expect(rows.map((row) => row.getAttribute('title'))).toEqual([
      'Re: Spotkanie zespołu',
      'Nowy projekt',
      'Materiały na jutro',
    ]);
    expect(rows[2]?.textContent).toContain('Tomasz Wiśniewski');
  });

  it('dismisses once on Escape pressed twice, and again after a failure', async () => {
    let fail = true;
    shell.on('dismiss_mail_popup', () => {
      if (fail) throw new Error('Cannot start the notification.');
      return null;
    });
    await mount();
    const escape = async () => {
      await act(async () => {
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
        await settle();
      });
    };
    await escape();
    expect(shell.callsOf('dismiss_mail_popup')).toHaveLength(1);
    fail = false;
    await escape();
    expect(shell.callsOf('dismiss_mail_popup')).toHaveLength(2);
  });
});
