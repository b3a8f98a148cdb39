import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { deferred, shell } from './support/fakeNative';
import { button, click, flush } from './support/dom';
import { rootPerTest } from './support/domRoot';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { createActivityRegistry } = await import('../src/components/settingsActivity');
const { createThemeTransition } = await import('../src/settings/themeTransition');
const { SettingsDialog } = await import('../src/settings/SettingsDialog');
type Props = import('../src/settings/SettingsDialog').SettingsDialogProps;

const root = rootPerTest();

describe('settings activity registry', () => {
  it('holds a leave behind a blocking save and runs it after success', () => {
    const registry = createActivityRegistry();
    const finish = registry.begin('Saving…');
    const left = vi.fn();
    registry.requestLeave(left);
    registry.requestLeave(() => left('second'));
    expect(left).not.toHaveBeenCalled();
    expect(registry.feedback).toEqual({ kind: 'busy', message: 'Saving…' });
    finish({ message: 'Saved.' });
    finish({ error: true, message: 'ignored: a finish counts once' });
    expect(left).toHaveBeenCalledTimes(1);
    expect(left).toHaveBeenCalledWith();
    expect(registry.feedback).toEqual({ kind: 'success', message: 'Saved.' });
  });

  it('drops the leave and rejects the flush when a blocking save fails; a test does not hold them', async () => {
    const registry = createActivityRegistry();
    const test = registry.begin('Starting sound…', false);
    const quick = vi.fn();
    registry.requestLeave(quick);
    expect(quick).toHaveBeenCalledTimes(1);
    await expect(registry.flush()).resolves.toBeUndefined();

    const finish = registry.begin('Saving…');
    const left = vi.fn();
    registry.requestLeave(left);
    const flushed = registry.flush();
    const retry = vi.fn();
    finish({ error: true, message: 'Not saved.', retry });
    await expect(flushed).rejects.toThrow('Not saved.');
    expect(left).not.toHaveBeenCalled();
    expect(registry.feedback).toMatchObject({ kind: 'error', message: 'Not saved.', retry });
    // The remembered error stays while the test still runs, and goes with the next activity.
    test({ message: 'Sound playback started.' });
    expect(registry.feedback.kind).toBe('error');
    registry.begin('Saving again…');
    expect(registry.feedback).toEqual({ kind: 'busy', message: 'Saving again…' });
  });

  it('rejects waiting flushes when the dialog closes and ignores later activities', async () => {
    const registry = createActivityRegistry();
    const finish = registry.begin('Saving…');
    const flushed = registry.flush();
    registry.close('Settings closed before save completed');
    await expect(flushed).rejects.toThrow('Settings closed before save completed');
    finish({ error: true, message: 'late' });
    expect(registry.begin('after close')).toBeInstanceOf(Function);
    expect(registry.feedback.kind).toBe('busy');
  });
});

describe('theme transition', () => {
  it('applies at once without view transitions, and ends two quick changes on the second', async () => {
    const applied: string[] = [];
    const instant = createThemeTransition((theme) => applied.push(theme));
    instant.request('dark');
    expect(applied).toEqual(['dark']);
    instant.dispose();

    applied.length = 0;
    const running: Array<{ finish: () => void }> = [];
    const doc = document as unknown as { startViewTransition?: unknown };
    doc.startViewTransition = (update: () => Promise<void>) => {
      let finish!: () => void;
      const finished = new Promise<void>((resolve) => (finish = resolve));
      void Promise.resolve().then(update);
      running.push({ finish });
      return { finished, skipTransition: vi.fn() };
    };
    const win = window as { matchMedia?: unknown };
    win.matchMedia = () => ({ matches: false });
    Element.prototype.animate ??= vi.fn() as never;
    const animated = createThemeTransition((theme) => applied.push(theme));
    try {
      animated.request('dark');
      expect(document.documentElement.classList.contains('velmora-theme-fade')).toBe(true);
      await Promise.resolve();
      await Promise.resolve();
      animated.request('light');
      animated.request('dark');
      animated.request('light');
      expect(running).toHaveLength(1);
      running[0]?.finish();
      await new Promise((resolve) => setTimeout(resolve, 40));
      running[1]?.finish();
      await new Promise((resolve) => setTimeout(resolve, 40));
      expect(applied).toEqual(['dark', 'light']);
      expect(document.documentElement.classList.contains('velmora-theme-fade')).toBe(false);
    } finally {
      animated.dispose();
      delete doc.startViewTransition;
      delete win.matchMedia;
    }
  });
});

function props(extra: Partial<Props> = {}): Props {
  return {
    category: 'delivery',
    onCategory: vi.fn(),
    onClose: vi.fn(),
    onAbout: vi.fn(),
    onAddAccount: vi.fn(),
    onManageAccounts: vi.fn(),
    onPreviewLogo: vi.fn(),
    accounts: [],
    collapsed: false,
    onToggleCollapsed: vi.fn(),
    onResetLayout: vi.fn(),
    labels: [],
    onChooseLabel: vi.fn(),
    theme: 'light',
    onTheme: vi.fn(),
    ...extra,
  };
}

const SETTINGS = { autoStart: true, closeToTray: true, sound: true, notifications: true };

async function mount(extra: Partial<Props> = {}): Promise<HTMLElement> {
  await act(async () => {
    render(<SettingsDialog {...props(extra)} />, root());
  });
  await flush();
  return root();
}

const feedback = (): string => root().querySelector('.sp-settings-feedback')?.textContent ?? '';
const launch = (): HTMLButtonElement => button(root(), 'Launch with Linux');

describe('desktop settings section', () => {
  it('shows only the newest read, also when an older one answers last', async () => {
    const first = deferred();
    const second = deferred();
    const answers = [first, second];
    shell.on('read_desktop_settings', () => answers.shift()?.promise);
    await mount();
    shell.fire('velmra:desktop-settings-changed', null);
    await flush();
    second.resolve({ ...SETTINGS, sound: false });
    await flush();
    first.resolve({ ...SETTINGS, sound: true });
    await flush();
    expect(button(root(), 'New message sound').getAttribute('aria-checked')).toBe('false');
    expect(launch().disabled).toBe(false);
  });

  it('includes a change event that arrives during the change before reporting success', async () => {
    let stored = { ...SETTINGS };
    const patch = deferred();
    shell.on('read_desktop_settings', () => ({ ...stored }));
    shell.on('patch_desktop_setting', () => patch.promise);
    await mount();
    await click(button(root(), 'New mail notifications'));
    expect(feedback()).toBe('Saving settings…');
    // Another window changed the sound meanwhile.
    stored = { ...stored, sound: false };
    shell.fire('velmra:desktop-settings-changed', null);
    stored = { ...stored, notifications: false };
    patch.resolve(stored);
    await flush();
    expect(feedback()).toBe('Settings saved.');
    expect(shell.callsOf('patch_desktop_setting')).toEqual([{ key: 'notifications', value: false }]);
    expect(button(root(), 'New message sound').getAttribute('aria-checked')).toBe('false');
    expect(button(root(), 'New mail notifications').getAttribute('aria-checked')).toBe('false');
  });

  it.each([
    [true, 'Could not complete the startup change. The current setting read from Linux is shown.'],
    [
      false,
      'Could not confirm the Linux startup setting. The last known value is shown; the current state is unknown.',
    ],
  ])('words a refused start-up change by whether reading it back worked (%s)', async (readBack, text) => {
    let reads = 0;
    shell.on('read_desktop_settings', () => {
      reads += 1;
      if (reads > 1 && !readBack) throw new Error('Cannot check automatic startup.');
      return { ...SETTINGS, autoStart: false };
    });
    shell.on('patch_desktop_setting', () => {
      throw new Error('Linux did not allow automatic startup to be changed.');
    });
    await mount();
    await click(launch());
    expect(feedback()).toContain(text);
    expect(launch().getAttribute('aria-checked')).toBe('false');
    // The retry repeats the change.
    await click(root().querySelector('.sp-settings-footer button') as HTMLElement);
    expect(shell.callsOf('patch_desktop_setting')).toHaveLength(2);
  });

  it('keeps other failed changes to its own text and a stored change that could not be re-read to another', async () => {
    let failRead = false;
    shell.on('read_desktop_settings', () => {
      if (failRead) throw new Error('Cannot read settings.');
      return SETTINGS;
    });
    shell.on('patch_desktop_setting', () => {
      throw new Error('Cannot save app settings.');
    });
    await mount();
    await click(button(root(), 'New message sound'));
    expect(feedback()).toContain('The change was not saved. Your previous setting is still active.');
    shell.on('patch_desktop_setting', () => ({ ...SETTINGS, sound: false }));
    failRead = true;
    await click(button(root(), 'New message sound'));
    expect(feedback()).toContain('The change was saved, but settings could not be refreshed.');
    expect(root().querySelector('[role="alert"]')?.textContent).toContain('Cannot read settings.');
  });

  it('plays the sound once for a double click and shows the generic text for a command this build lacks', async () => {
    shell.on('read_desktop_settings', () => SETTINGS);
    const sound = deferred();
    shell.on('test_mail_sound', () => sound.promise);
    await mount();
    const preview = button(root(), 'Preview sound');
    await act(async () => {
      preview.click();
      preview.click();
    });
    sound.resolve(null);
    await flush();
    expect(shell.callsOf('test_mail_sound')).toHaveLength(1);
    expect(feedback()).toBe('Sound playback started.');

    shell.on('test_mail_notification', () => {
      throw new Error('command test_mail_notification not found');
    });
    await click(button(root(), 'Test notification'));
    expect(feedback()).toContain('The mail operation failed.');
  });

  it('shows a failed read with "Try again" and keeps the switches off until a read succeeds', async () => {
    let fail = true;
    shell.on('read_desktop_settings', () => {
      if (fail) throw new Error('Cannot check automatic startup.');
      return SETTINGS;
    });
    await mount();
    expect(root().querySelector('.sp-settings-error')?.textContent).toContain('Cannot check automatic startup.');
    expect(launch().disabled).toBe(true);
    fail = false;
    await click(button(root(), 'Try again'));
    expect(root().querySelector('.sp-settings-error')).toBeNull();
    expect(launch().disabled).toBe(false);
  });
});

describe('settings dialog', () => {
  it('switches the category only after a blocking save ended well, and drops the switch after a failure', async () => {
    const save = deferred();
    shell.on('set_ui_language_settings', () => save.promise);
    const onCategory = vi.fn();
    await mount({ category: 'general', onCategory });
    const select = root().querySelector('select') as HTMLSelectElement;
    await act(async () => {
      select.value = 'pl';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await click(button(root(), 'Appearance'));
    expect(onCategory).not.toHaveBeenCalled();
    save.reject(new Error('disk full'));
    await flush();
    expect(onCategory).not.toHaveBeenCalled();
    expect(feedback()).toContain('Could not save the language. Your previous choice is still active.');
    await click(button(root(), 'Appearance'));
    expect(onCategory).toHaveBeenCalledWith('appearance');
  });

  it('returns from an account detail on Escape and closes through the panel-back event otherwise', async () => {
    const onClose = vi.fn();
    await mount({
      category: 'general',
      onClose,
      accounts: [{ id: 'live:1', name: 'jan', email: 'jan@example.org' }],
    });
    await click(root().querySelector('[data-account-id="live:1"]') as HTMLElement);
    expect(root().querySelector('.sp-settings-back')).not.toBeNull();
    const escape = async (): Promise<void> => {
      await act(async () => {
        root()
          .querySelector('dialog')
          ?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      });
      await flush();
    };
    await escape();
    expect(root().querySelector('.sp-settings-back')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();

    // An open connections detail takes the step back instead of the dialog.
    const back = (event: Event): void => event.preventDefault();
    window.addEventListener('velmora:kivo-panel-back', back);
    await click(button(root(), 'Close settings'));
    window.removeEventListener('velmora:kivo-panel-back', back);
    expect(onClose).not.toHaveBeenCalled();
    await escape();
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
