import { readdirSync, readFileSync } from 'node:fs';
import { join, posix } from 'node:path';
import { describe, expect, it } from 'vitest';
import { importedModules, readTree, WEB_ROOT, WEB_SRC } from './support/sources';

type Table = Map<string, Set<string>>;

/** Reads web/layers.txt; a row may only name rows above it. */
function parseTable(text: string): { table: Table; problems: string[] } {
  const table: Table = new Map();
  const problems: string[] = [];
  for (const raw of text.split('\n')) {
    const line = raw.replace(/#.*/, '').trim();
    if (line === '') continue;
    const colon = line.indexOf(':');
    if (colon < 0) {
      problems.push(`not a row: ${line}`);
      continue;
    }
    const folder = line.slice(0, colon).trim();
    const allowed = line
      .slice(colon + 1)
      .trim()
      .split(/\s+/)
      .filter(Boolean);
    if (table.has(folder)) problems.push(`${folder} has two rows`);
    for (const name of allowed)
      if (!table.has(name)) problems.push(`${folder} names ${name}, which is not listed above it`);
    table.set(folder, new Set(allowed));
  }
  return { table, problems };
}

interface Edge {
  from: string;
  to: string;
  where: string;
}

/** The folder arrows of web/src, one per import that leaves its folder, and the imports that leave the tree. */
function folderImports(): { edges: Edge[]; outside: string[] } {
  const edges: Edge[] = [];
  const outside: string[] = [];
  for (const file of readTree(WEB_SRC, ['.ts', '.tsx', '.js', '.jsx', '.css'])) {
    const from = file.path.includes('/') ? (file.path.split('/')[0] as string) : '';
    for (const name of importedModules(file.path, file.text)) {
      if (!name.startsWith('.') && !name.startsWith('/')) continue; // a package
      const target = posix.normalize(posix.join(posix.dirname(file.path), name));
      const where = `${file.path} imports '${name}'`;
      if (name.startsWith('/') || target.startsWith('../') || !target.includes('/')) {
        outside.push(where);
        continue;
      }
      const to = target.split('/')[0] as string;
      if (to !== from) edges.push({ from, to, where });
    }
  }
  return { edges, outside };
}

/** One folder cycle of the arrows, as a path that ends where it starts, or null. */
function findCycle(edges: readonly Edge[]): string[] | null {
  const next = new Map<string, Set<string>>();
  for (const { from, to } of edges) next.set(from, (next.get(from) ?? new Set()).add(to));
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (node: string): string[] | null => {
    state.set(node, 'open');
    path.push(node);
    for (const to of next.get(node) ?? []) {
      if (state.get(to) === 'open') return [...path.slice(path.indexOf(to)), to];
      if (!state.has(to)) {
        const found = visit(to);
        if (found) return found;
      }
    }
    path.pop();
    state.set(node, 'done');
    return null;
  };
  for (const node of [...next.keys()].sort()) {
    if (state.has(node)) continue;
    const found = visit(node);
    if (found) return found;
  }
  return null;
}

describe('web/src folder layers', () => {
  const { table, problems } = parseTable(readFileSync(join(WEB_ROOT, 'layers.txt'), 'utf8'));

  it('the table lists every folder once and only folders that exist, each naming only folders below it', () => {
    const folders = readdirSync(WEB_SRC, { withFileTypes: true })
      .filter((entry) => entry.isDirectory())
      .map((entry) => entry.name)
      .sort();
    expect(problems).toEqual([]);
    expect([...table.keys()].sort()).toEqual(folders);
  });

  it('every import points to its own folder or to one the table allows, and stays inside web/src', () => {
    const { edges, outside } = folderImports();
    const refused = edges
      .filter(({ from, to }) => !table.get(from)?.has(to))
      .map(({ from, to, where }) => `${where} (${from || 'web/src'} → ${to})`);
    expect(refused).toEqual([]);
    expect(outside).toEqual([]);
  });

  it('the folders import each other in no circle', () => {
    expect(findCycle(folderImports().edges)).toBeNull();
  });

  it('finds the cycle in a set of arrows that holds one, and none in a layered set', () => {
    const arrows = (pairs: string): Edge[] =>
      pairs.split(' ').map((pair) => {
        const [from, to] = pair.split('>') as [string, string];
        return { from, to, where: pair };
      });
    expect(findCycle(arrows('shell>mailbox mailbox>reader reader>actions actions>mailbox'))).toEqual([
      'actions',
      'mailbox',
      'reader',
      'actions',
    ]);
    expect(findCycle(arrows('shell>mailbox shell>reader mailbox>reader reader>engine mailbox>engine'))).toBeNull();
  });
});

describe('import scanner', () => {
  it.each([
    ['a static import', "import { t } from '../foundation/language';", ['../foundation/language']],
    ['a type-only import', "import type { Row } from '../models/rows';", ['../models/rows']],
    ['an import for its effect', "import './reader.css';", ['./reader.css']],
    ['a re-export', "export { X } from '../icons/x';\nexport * from './all';", ['../icons/x', './all']],
    ['a dynamic import', "const w = () => import('../components/window');", ['../components/window']],
    ['an import across lines', "import {\n  a,\n  b,\n} from\n  '../engine/records';", ['../engine/records']],
    ['imports in comments and strings', "// import x from '../a';\nconst s = \"import('../b')\";", []],
  ])('sees %s', (_case, text, expected) => {
    expect(importedModules('reader/file.tsx', text)).toEqual(expected);
  });

  it('sees the @import rules of a style sheet, not those in its comments', () => {
    const sheet = "/* @import '../old.css'; */\n@import '../mailbox/mailbox.css';\n@import url(\"./tokens.css\");";
    expect(importedModules('shell/desktop.css', sheet)).toEqual(['../mailbox/mailbox.css', './tokens.css']);
  });
});
