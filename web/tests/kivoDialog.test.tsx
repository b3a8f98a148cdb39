import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { deferred, shell } from './support/fakeNative';
import { button, click, flush } from './support/dom';
import { rootPerTest } from './support/domRoot';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { KivoDialog } = await import('../src/kivo/KivoDialog');
const { KivoConnections } = await import('../src/kivo/KivoConnections');
const { chooseTarget, connectionsOf, readTargetList, RequestMemory, SEND_TO_KIVO_EVENT, targetOptionLabel } =
  await import('../src/kivo/kivoRules');
const { KIVO_DEFAULT_TARGET_KEY } = await import('../src/foundation/storageKeys');
const { createActivityRegistry, SettingsActivityContext } = await import('../src/components/settingsActivity');
const { setUiLanguagePreference } = await import('../src/foundation/language');
type ActivityRegistry = import('../src/components/settingsActivity').ActivityRegistry;

const root = rootPerTest();
const VAULT_A = { id: 'a0000000-0000-4000-8000-000000000001', label: 'Archiwum', maxPayloadBytes: 26214400 };
const VAULT_B = { id: 'b0000000-0000-4000-8000-000000000002', label: 'Firma', maxPayloadBytes: 8388608 };
const MAIL = { id: 'remote:acc:1', subject: 'Faktura' };

function answerDiscovery(targets = [VAULT_A, VAULT_B]): void {
  shell.on('kivo_discover_targets', () => ({ supported: true, targets }));
}

function answerExport(status = 'queued_unverified'): void {
  shell.on('kivo_export_message', (args) => ({
    files: [{ name: 'Faktura.eml', requestId: 'd-1', status, message: status === 'failed' ? 'Broken.' : null }],
  }));
}

async function mount(): Promise<void> {
  await act(async () => {
    render(<KivoDialog />, root());
  });
}

async function open(mode: 'message' | 'attachments', chooseTarget: boolean): Promise<void> {
  await act(async () => {
    window.dispatchEvent(new CustomEvent(SEND_TO_KIVO_EVENT, { detail: { mail: MAIL, mode, chooseTarget } }));
  });
  await flush();
}

const dialog = (): HTMLElement | null => root().querySelector('[role="dialog"]');

describe('vault export rules', () => {
  it('reuses one request per choice and sorts the indices', () => {
    const memory = new RequestMemory();
    const first = memory.request('m', 't', [3, 1]);
    expect(first.attachmentIndices).toEqual([1, 3]);
    expect(first.requestId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(memory.request('m', 't', [1, 3]).requestId).toBe(first.requestId);
    expect(memory.request('m', 't', null).requestId).not.toBe(first.requestId);
    expect(memory.request('m', 'u', [1, 3]).requestId).not.toBe(first.requestId);
  });

  it('chooses the stored default only while it is listed', () => {
    expect(chooseTarget([VAULT_A, VAULT_B], VAULT_B.id)).toEqual({ targetId: VAULT_B.id, defaultFound: true });
    expect(chooseTarget([VAULT_A, VAULT_B], 'gone')).toEqual({ targetId: VAULT_A.id, defaultFound: false });
    expect(chooseTarget([], null)).toEqual({ targetId: null, defaultFound: false });
  });

  it('reads the discovery answer strictly and builds the connections of this system', () => {
    expect(readTargetList({ supported: false })).toEqual({ supported: false, targets: [] });
    expect(readTargetList({ supported: true, targets: [{ id: 'x', label: 'y', maxPayloadBytes: -1 }] })).toBe(
      undefined,
    );
    expect(targetOptionLabel(VAULT_B)).toBe('\u2068Firma\u2069 · up to 8 MiB');
    expect(targetOptionLabel({ ...VAULT_B, maxPayloadBytes: 1572864 })).toBe('\u2068Firma\u2069 · up to 1.5 MiB');
    // A label from the vault application cannot reorder the size after it, nor widen the choice without end.
    expect(targetOptionLabel({ ...VAULT_B, label: 'Firma\u2069\u202e' })).toBe('\u2068Firma\u2069 · up to 8 MiB');
    expect(targetOptionLabel({ ...VAULT_B, label: 'x'.repeat(300) })).toBe(
      `\u2068${'x'.repeat(80)}…\u2069 · up to 8 MiB`,
    );
    const [connection] = connectionsOf([VAULT_A], VAULT_A.id);
    expect(connection).toMatchObject({ nodeLabel: 'Local Linux connection', isDefault: true, state: 'connected' });
    expect(() => connectionsOf([{ ...VAULT_A, label: ' ' }], null)).toThrow('invalid_kivo_metadata');
    expect(() => connectionsOf([{ ...VAULT_A, label: 'x'.repeat(257) }], null)).toThrow('invalid_kivo_metadata');
  });
});

describe('send-to-vault dialog', () => {
  it('exports the whole message at once to the stored default, with one request id per choice', async () => {
    localStorage.setItem(KIVO_DEFAULT_TARGET_KEY, VAULT_B.id);
    answerDiscovery();
    answerExport();
    await mount();
    await open('message', false);
    expect(shell.callsOf('kivo_export_message')).toEqual([
      { messageId: MAIL.id, targetId: VAULT_B.id, requestId: expect.any(String), attachmentIndices: null },
    ]);
    expect(dialog()?.textContent).toContain('Encrypted transfer saved');
    await click(button(root(), 'Done'));
    expect(dialog()).toBe(null);

    await open('message', false);
    const [first, second] = shell.callsOf('kivo_export_message');
    expect(second?.['requestId']).toBe(first?.['requestId']);
  });

  it('waits for a choice without a usable default and sends the chosen attachments in order', async () => {
    localStorage.setItem(KIVO_DEFAULT_TARGET_KEY, 'gone');
    answerDiscovery();
    answerExport();
    shell.on('kivo_message_options', () => [
      { index: 0, name: 'a.pdf', size: 10 },
      { index: 1, name: 'b.pdf', size: 2048 },
      { index: 3, name: 'c.pdf', size: 5 },
    ]);
    await mount();
    await open('message', false);
    expect(shell.callsOf('kivo_export_message')).toEqual([]);
    await click(button(root(), 'Close'));

    await open('attachments', true);
    expect(dialog()?.querySelector<HTMLSelectElement>('select')?.value).toBe(VAULT_A.id);
    const boxes = [...root().querySelectorAll<HTMLInputElement>('.kivo-options input')];
    expect(boxes.map((box) => box.checked)).toEqual([true, true, true]);
    await click(boxes[1]!);
    await click(button(root(), 'Send to Kivo'));
    expect(shell.callsOf('kivo_export_message')[0]).toMatchObject({
      targetId: VAULT_A.id,
      attachmentIndices: [0, 3],
    });
    // The default box was off: no default is stored.
    expect(localStorage.getItem(KIVO_DEFAULT_TARGET_KEY)).toBe(null);
  });

  it('refuses to close while exporting and retries the same request after a partial failure', async () => {
    answerDiscovery([VAULT_A]);
    const pending = deferred();
    shell.on('kivo_export_message', () => pending.promise);
    await mount();
    await open('message', true);
    await click(button(root(), 'Send to Kivo'));
    expect(dialog()?.textContent).toContain('Encrypting and transferring to Kivo…');
    await click(button(root(), 'Close transfer to Kivo'));
    expect(dialog()).not.toBe(null);

    pending.resolve({ files: [{ name: 'Faktura.eml', requestId: 'd', status: 'failed', message: null }] });
    await flush();
    expect(dialog()?.textContent).toContain('Not all files were accepted.');
    expect(dialog()?.textContent).toContain('Receipt has not been confirmed');
    answerExport('imported_receipt');
    await click(button(root(), 'Check and retry'));
    const [first, second] = shell.callsOf('kivo_export_message');
    expect(second).toEqual(first);
    expect(dialog()?.textContent).toContain('An earlier receipt does not prove the file is present');
    await click(button(root(), 'Done'));
    expect(dialog()).toBe(null);
  });

  it('shows a failure text as it is and says when no vault is connected', async () => {
    answerDiscovery([]);
    await mount();
    await open('message', true);
    expect(dialog()?.querySelector('[role="alert"]')?.textContent).toContain('No vault is connected.');
    answerDiscovery([VAULT_A]);
    shell.on('kivo_export_message', () => {
      throw 'An export to Kivo is already running. Wait for it to finish.';
    });
    await click(button(root(), 'Refresh'));
    await click(button(root(), 'Send to Kivo'));
    expect(dialog()?.querySelector('[role="alert"]')?.textContent).toBe(
      'An export to Kivo is already running. Wait for it to finish.',
    );
  });
});

describe('send-to-vault dialog with outside text and the keyboard', () => {
  it('keeps Tab and stray focus inside the dialog while it is open, and gives focus back on close', async () => {
    answerDiscovery([VAULT_A]);
    const outside = document.createElement('button');
    document.body.append(outside);
    outside.focus();
    await mount();
    await open('message', true);
    const inside = (): boolean => dialog()?.contains(document.activeElement) === true;
    expect(document.activeElement).toBe(button(root(), 'Close transfer to Kivo'));
    const tab = async (shiftKey: boolean): Promise<void> => {
      await act(async () => {
        document.activeElement?.dispatchEvent(
          new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true }),
        );
      });
    };
    await tab(true);
    expect(document.activeElement).toBe(button(root(), 'Send to Kivo'));
    await tab(false);
    expect(document.activeElement).toBe(button(root(), 'Close transfer to Kivo'));
    for (let step = 0; step < 4; step += 1) {
      await tab(false);
      expect(inside()).toBe(true);
    }
    await act(async () => outside.focus());
    expect(inside()).toBe(true);
    await click(button(root(), 'Close'));
    expect(document.activeElement).toBe(outside);
    outside.remove();
  });

  it('isolates the subject and attachment names, shows them without direction controls and keeps their whole text as the title', async () => {
    const subject = `Invoice \u202e${'fdp.exe '.repeat(12500)}`;
    const hostile = 'invoice\u202efdp.desktop';
    answerDiscovery([VAULT_A]);
    shell.on('kivo_message_options', () => [
      { index: 0, name: hostile, size: 10 },
      { index: 1, name: 'n'.repeat(5000), size: 20 },
    ]);
    await mount();
    await act(async () => {
      window.dispatchEvent(
        new CustomEvent(SEND_TO_KIVO_EVENT, {
          detail: { mail: { ...MAIL, subject }, mode: 'attachments', chooseTarget: true },
        }),
      );
    });
    await flush();
    // Shown in their own isolated boxes, their letters in stored order (no override turns them round).
    const plainSubject = subject.replace('\u202e', '');
    const shown = dialog()?.querySelector('.kivo-subject bdi');
    expect(shown?.textContent).toBe(plainSubject);
    expect(shown?.getAttribute('title')).toBe(plainSubject);
    const names = [...(dialog()?.querySelectorAll('.kivo-options bdi') ?? [])];
    expect(names.map((name) => name.textContent)).toEqual(['invoicefdp.desktop', 'n'.repeat(5000)]);
    expect(names[0]?.getAttribute('title')).toBe('invoicefdp.desktop');
    // The sizes beside them are the program's own text, outside the isolated names.
    expect([...(dialog()?.querySelectorAll('.kivo-size') ?? [])].map((size) => size.textContent)).toEqual([
      '10 B',
      '20 B',
    ]);
    // Long names scroll inside the body; the buttons stay in the footer outside it.
    const footer = dialog()?.querySelector('.kivo-buttons');
    expect(
      dialog()
        ?.querySelector('.kivo-body')
        ?.contains(footer as Node),
    ).toBe(false);
    expect(footer?.contains(button(root(), 'Send to Kivo'))).toBe(true);
  });
});

describe('vault connections group', () => {
  async function mountGroup(): Promise<void> {
    await act(async () => {
      render(<KivoConnections />, root());
    });
    await flush();
  }

  it('lists the vaults of this system and offers no default for one that cannot take files', async () => {
    const first = deferred();
    shell.on('kivo_discover_targets', () => first.promise);
    await mountGroup();
    // The tile spinner stands beside the first check and in the refresh button.
    expect(root().querySelector('.kivo-status .tile-spinner')?.parentElement?.textContent).toBe(
      'Checking connections…',
    );
    expect(button(root(), 'Refresh connections').querySelector('.tile-spinner')).not.toBe(null);
    first.resolve({
      supported: true,
      targets: [
        { ...VAULT_A, label: 'Archiwum\u202e' },
        { ...VAULT_B, maxPayloadBytes: 0 },
      ],
    });
    await flush();
    expect(root().querySelector('.tile-spinner')).toBe(null);
    shell.on('kivo_discover_targets', () => ({
      supported: true,
      targets: [VAULT_A, { ...VAULT_B, maxPayloadBytes: 0 }],
    }));
    const items = [...root().querySelectorAll('.kivo-connection-list li')];
    // The label from the vault application sits in its own isolated box, apart from the program's line.
    expect(items[0]?.querySelector('bdi')?.textContent).toBe('Archiwum');
    expect(items[0]?.querySelector('.kivo-connection-meta')?.textContent).toBe(
      'Local Linux connection · Connected · up to 25 MiB',
    );
    expect(items[1]?.querySelector('.kivo-connection-meta')?.textContent).toBe(
      'Local Linux connection · Connected · transfer unavailable',
    );
    await click(button(root(), 'Refresh connections'));
    expect(() => button(root(), `Set default vault: ${VAULT_B.label}`)).toThrow();

    const changed = vi.fn();
    window.addEventListener('velmora:kivo-connections-changed', changed);
    await click(button(root(), `Set default vault: ${VAULT_A.label}`));
    window.removeEventListener('velmora:kivo-connections-changed', changed);
    expect(localStorage.getItem(KIVO_DEFAULT_TARGET_KEY)).toBe(VAULT_A.id);
    expect(changed).toHaveBeenCalledTimes(1);
    expect(root().textContent).toContain('Default vault saved.');
    await click(button(root(), `Clear default vault: ${VAULT_A.label}`));
    expect(localStorage.getItem(KIVO_DEFAULT_TARGET_KEY)).toBe(null);
  });

  it('says when the check failed and goes back from its detail on the settings’ back event', async () => {
    shell.on('kivo_discover_targets', () => {
      throw 'Could not discover Kivo vaults.';
    });
    await mountGroup();
    expect(root().querySelector('[role="alert"]')?.textContent).toContain('Connections could not be checked.');
    await click(button(root(), 'Manage connections'));
    const back = new Event('velmora:kivo-panel-back', { cancelable: true });
    await act(async () => {
      window.dispatchEvent(back);
    });
    await flush();
    expect(back.defaultPrevented).toBe(true);
    expect(button(root(), 'Manage connections')).toBeTruthy();
    // Closing the settings right after "Back" closes them: the group no longer holds the step back.
    await click(button(root(), 'Manage connections'));
    let held = true;
    await act(async () => {
      button(root(), 'Back').click();
      const close = new Event('velmora:kivo-panel-back', { cancelable: true });
      window.dispatchEvent(close);
      held = close.defaultPrevented;
    });
    expect(held).toBe(false);
  });
});

describe('vault connections group in the settings', () => {
  function InSettings({ registry }: { registry: ActivityRegistry }) {
    const [, rendered] = useState(0);
    useEffect(() => registry.subscribe(() => rendered((count) => count + 1)), []);
    return (
      <SettingsActivityContext.Provider value={{ registry, blocking: registry.blocking }}>
        <KivoConnections />
      </SettingsActivityContext.Provider>
    );
  }

  it.each([
    [
      'en',
      'Set default vault',
      'The new choice was not confirmed. Refresh the list and check the default vault.',
      'Default vault saved.',
    ],
    [
      'pl',
      'Ustaw domyślny sejf',
      'Nie potwierdzono nowego wyboru. Sprawdź domyślny sejf po odświeżeniu listy.',
      'Zapisano domyślny sejf.',
    ],
  ] as const)(
    '(%s) waits during a blocking activity; a failed change ends with its text and a retry that saves',
    async (language, setLabel, failed, saved) => {
      shell.on('set_ui_language_settings', (args) => ({ preference: args['preference'], language: args['language'] }));
      await act(async () => {
        await setUiLanguagePreference(language);
      });
      try {
        answerDiscovery();
        const registry = createActivityRegistry();
        await act(async () => {
          render(<InSettings registry={registry} />, root());
        });
        await flush();
        const setDefault = (): HTMLButtonElement => button(root(), `${setLabel}: ${VAULT_A.label}`);
        let finishOther: (() => void) | undefined;
        await act(async () => {
          const finish = registry.begin('Saving the language…');
          finishOther = () => finish({});
        });
        expect(setDefault().disabled).toBe(true);
        await act(async () => finishOther?.());
        expect(setDefault().disabled).toBe(false);

        shell.on('kivo_discover_targets', () => {
          throw 'Kivo is not answering.';
        });
        await click(setDefault());
        expect(registry.feedback).toMatchObject({ kind: 'error', message: failed });
        expect(localStorage.getItem(KIVO_DEFAULT_TARGET_KEY)).toBe(null);

        answerDiscovery();
        await act(async () => registry.feedback.retry?.());
        await flush();
        expect(registry.feedback).toEqual({ kind: 'success', message: saved });
        expect(localStorage.getItem(KIVO_DEFAULT_TARGET_KEY)).toBe(VAULT_A.id);
      } finally {
        await act(async () => {
          await setUiLanguagePreference('en');
        });
      }
    },
  );
});
