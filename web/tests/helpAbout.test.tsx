import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { shell } from './support/fakeNative';
import { click, flush } from './support/dom';
import { rootPerTest } from './support/domRoot';

vi.mock('../src/bridge/native', () => import('./support/fakeNative'));

const { SHORTCUTS } = await import('../src/actions/shortcuts');
const { keyCommand } = await import('../src/actions/actionRules');
const { ShortcutsDialog, NotificationsDialog } = await import('../src/help/HelpDialogs');
const { AboutPanel } = await import('../src/about/AboutPanel');
const { SeasonTree } = await import('../src/about/SeasonTree');
const { seasonOf } = await import('../src/about/season');
const { APP_VERSION } = await import('../src/foundation/appInfo');
const { readFileSync } = await import('node:fs');
const { join } = await import('node:path');
const { REPO_ROOT } = await import('./support/sources');

const root = rootPerTest();

async function show(node: preact.VNode): Promise<HTMLElement> {
  await act(async () => {
    render(node, root());
  });
  await flush();
  return root();
}

describe('keyboard shortcuts dialog', () => {
  it('lists every row of the table the mailbox keys come from, and each key does what its row says', async () => {
    const view = await show(<ShortcutsDialog onClose={() => undefined} />);
    const rows = [...view.querySelectorAll('.sp-shortcut')].map((row) => [
      row.querySelector('dt')?.textContent,
      row.querySelector('kbd')?.textContent,
    ]);
    expect(rows).toEqual(SHORTCUTS.map((row) => [row.label[1], row.keys]));
    expect(rows).toContainEqual(['Collapse / expand sidebar', 'Ctrl Shift B']);
    const quiet = {
      purgeOpen: false,
      operation: false,
      blocked: false,
      replySaving: false,
      inTextField: false,
      overlayOpen: false,
    };
    for (const row of SHORTCUTS) {
      for (const [press, command] of row.presses) {
        if (command !== 'send') expect(keyCommand(press, quiet)).toBe(command);
      }
    }
  });

  it('shows the engine error in the notifications dialog instead of the two-minute note', async () => {
    const view = await show(
      <NotificationsDialog
        error="Login failed"
        hasAccounts
        onClose={() => undefined}
        onShowShortcuts={() => undefined}
      />,
    );
    expect(view.querySelector('h3')?.textContent).toBe('Check your mailbox connection');
    expect(view.textContent).toContain('Login failed');
    expect(view.textContent).not.toContain('every 2 minutes');
  });
});

describe('about panel', () => {
  it.each([
    [new Date(2026, 2, 1), 'spring'],
    [new Date(2026, 2, 21), 'spring'],
    [new Date(2026, 10, 30), 'autumn'],
    [new Date(2026, 11, 1), 'winter'],
    [new Date(2027, 1, 28), 'winter'],
    [new Date(2026, 5, 1), 'summer'],
  ])('%s is %s', (date, season) => {
    expect(seasonOf(date)).toBe(season);
  });

  it('draws the crown of each season', async () => {
    const counts = async (season: 'winter' | 'spring' | 'summer' | 'autumn') => {
      const view = await show(<SeasonTree season={season} />);
      return {
        leaves: view.querySelectorAll('.tree-leaf').length,
        blossoms: view.querySelectorAll('.tree-blossom').length,
        snow: view.querySelectorAll('.tree-snow-dot').length,
        label: view.querySelector('svg')?.getAttribute('aria-label'),
      };
    };
    expect(await counts('summer')).toEqual({ leaves: 42, blossoms: 0, snow: 0, label: 'Drzewo — lato' });
    expect(await counts('autumn')).toMatchObject({ leaves: 45 });
    expect(await counts('spring')).toMatchObject({ leaves: 34, blossoms: 5 });
    expect(await counts('winter')).toMatchObject({ leaves: 0, snow: 6, label: 'Drzewo — zima' });
  });

  it('opens the web site once at a time and reports a failed opening', async () => {
    let fail: (error: Error) => void = () => undefined;
    shell.on('open_mail_link', () => new Promise((_, reject) => (fail = reject)));
    const view = await show(<AboutPanel onClose={() => undefined} onSupport={() => undefined} />);
    const site = [...view.querySelectorAll('button')].find((item) => item.textContent === 'orrisfield.pl')!;
    await click(site);
    await click(site);
    expect(shell.callsOf('open_mail_link')).toHaveLength(1);
    fail(new Error('no opener'));
    await flush();
    expect(view.querySelector('[role="alert"]')?.textContent).toBe('Could not open the website. Try again.');
  });

  it('shows the version the package and the back end carry', () => {
    const pkg = JSON.parse(readFileSync(join(REPO_ROOT, 'web/package.json'), 'utf8')) as { version: string };
    const config = readFileSync(join(REPO_ROOT, 'config/app_config.cpp'), 'utf8');
    expect(APP_VERSION).toBe(pkg.version);
    expect(config).toContain(`c.version = "${APP_VERSION}";`);
  });
});
