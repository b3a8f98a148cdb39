import { render } from 'preact';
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
    expect(targetOptionLabel(VAULT_B)).toBe('Firma · up to 8 MiB');
    expect(targetOptionLabel({ ...VAULT_B, maxPayloadBytes: 1572864 })).toBe('Firma · up to 1.5 MiB');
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

describe('vault connections group', () => {
  async function mountGroup(): Promise<void> {
    await act(async () => {
      render(<KivoConnections />, root());
    });
    await flush();
  }

  it('lists the vaults of this system and offers no default for one that cannot take files', async () => {
    shell.on('kivo_discover_targets', () => ({
      supported: true,
      targets: [VAULT_A, { ...VAULT_B, maxPayloadBytes: 0 }],
    }));
    await mountGroup();
    const items = [...root().querySelectorAll('.kivo-connection-list li')].map((item) => item.textContent);
    expect(items[0]).toContain('Local Linux connection · Connected');
    expect(items[1]).toContain('transfer unavailable');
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
  });
});
