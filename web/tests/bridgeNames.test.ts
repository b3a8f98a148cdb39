// The names the interface and the back end share: every command the interface
// sends is one the back end registers or the shell answers itself, and every
// event it listens to is one the back end or another window sends.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import {
  isScript,
  parseScript,
  readTree,
  REPO_ROOT,
  withoutCppComments,
  WEB_SRC,
  type SourceFile,
} from './support/sources';

type Use = 'command' | 'listened' | 'emitted';

/** The bridge's functions and the argument that names the command or event. */
const BRIDGE_CALLS: Record<string, { use: Use; arg: number }> = {
  invoke: { use: 'command', arg: 0 },
  nativeCall: { use: 'command', arg: 0 },
  listen: { use: 'listened', arg: 0 },
  emit: { use: 'emitted', arg: 0 },
  emitTo: { use: 'emitted', arg: 1 },
};

/**
 * Names the interface already handles whose sender the back end does not have
 * yet, with the part of the back end that will provide them. An entry fails
 * the test once the back end provides the name or the interface stops using it.
 */
const AWAITED: Record<Use, Record<string, string>> = {
  command: {},
  listened: {},
  emitted: {},
};

interface WebNames {
  names: Record<Use, Set<string>>;
  /** Calls whose name the scan cannot read: a name must be a text or a constant holding one. */
  unreadable: string[];
}

const isBridgeModule = (specifier: string): boolean => /(^|\/)bridge\/(bridge|native)$/.test(specifier);

/** Reads the command and event names of the bridge calls in the given scripts. */
function scanWeb(files: readonly SourceFile[]): WebNames {
  const parsed = files
    .filter((file) => isScript(file.path))
    .map((file) => ({ file, tree: parseScript(file.path, file.text) }));

  const constants = new Map<string, Set<string>>();
  for (const { tree } of parsed) {
    const visit = (node: ts.Node): void => {
      if (ts.isVariableDeclarationList(node) && node.flags & ts.NodeFlags.Const) {
        for (const declaration of node.declarations) {
          let value = declaration.initializer;
          while (value && (ts.isAsExpression(value) || ts.isParenthesizedExpression(value))) value = value.expression;
          if (ts.isIdentifier(declaration.name) && value && ts.isStringLiteralLike(value)) {
            const known = constants.get(declaration.name.text) ?? new Set<string>();
            constants.set(declaration.name.text, known.add(value.text));
          }
        }
      }
      ts.forEachChild(node, visit);
    };
    visit(tree);
  }

  const names: Record<Use, Set<string>> = { command: new Set(), listened: new Set(), emitted: new Set() };
  const unreadable: string[] = [];
  for (const { file, tree } of parsed) {
    const insideBridge = file.path.startsWith('bridge/');
    // Local name → bridge function, for direct calls and calls through a namespace.
    const local = new Map<string, string>();
    const namespaces = new Set<string>();
    for (const statement of tree.statements) {
      if (insideBridge && ts.isFunctionDeclaration(statement) && statement.name && BRIDGE_CALLS[statement.name.text])
        local.set(statement.name.text, statement.name.text);
      if (!ts.isImportDeclaration(statement) || !ts.isStringLiteral(statement.moduleSpecifier)) continue;
      if (!isBridgeModule(statement.moduleSpecifier.text)) continue;
      const bindings = statement.importClause?.namedBindings;
      if (bindings && ts.isNamespaceImport(bindings)) namespaces.add(bindings.name.text);
      if (bindings && ts.isNamedImports(bindings))
        for (const element of bindings.elements) {
          const imported = (element.propertyName ?? element.name).text;
          if (BRIDGE_CALLS[imported]) local.set(element.name.text, imported);
        }
    }

    const where = (node: ts.Node): string =>
      `${file.path}:${tree.getLineAndCharacterOfPosition(node.getStart()).line + 1} ${node.getText()}`;
    const isParameter = (identifier: ts.Identifier): boolean => {
      for (let node: ts.Node | undefined = identifier.parent; node; node = node.parent)
        if (
          ts.isFunctionLike(node) &&
          node.parameters.some((p) => ts.isIdentifier(p.name) && p.name.text === identifier.text)
        )
          return true;
      return false;
    };
    const record = (use: Use, argument: ts.Expression | undefined, call: ts.Node): void => {
      if (argument && ts.isStringLiteralLike(argument)) {
        names[use].add(argument.text);
        return;
      }
      if (argument && ts.isIdentifier(argument)) {
        // The bridge's own wrappers pass their caller's name on.
        if (insideBridge && isParameter(argument)) return;
        const values = constants.get(argument.text);
        if (values?.size === 1) {
          names[use].add([...values][0] as string);
          return;
        }
      }
      unreadable.push(where(call));
    };

    const visit = (node: ts.Node): void => {
      if (ts.isCallExpression(node)) {
        const callee = node.expression;
        let bridgeName: string | undefined;
        if (ts.isIdentifier(callee)) bridgeName = local.get(callee.text);
        else if (
          ts.isPropertyAccessExpression(callee) &&
          ts.isIdentifier(callee.expression) &&
          namespaces.has(callee.expression.text)
        )
          bridgeName = BRIDGE_CALLS[callee.name.text] ? callee.name.text : undefined;
        const call = bridgeName ? BRIDGE_CALLS[bridgeName] : undefined;
        if (call) record(call.use, node.arguments[call.arg], node);
        // A message posted to the shell's handler by hand: { cmd, args }.
        if (ts.isPropertyAccessExpression(callee) && callee.name.text === 'postMessage') {
          const message = node.arguments[0];
          const cmd =
            message && ts.isObjectLiteralExpression(message)
              ? message.properties.find((p) => p.name && ts.isIdentifier(p.name) && p.name.text === 'cmd')
              : undefined;
          if (cmd && ts.isPropertyAssignment(cmd)) record('command', cmd.initializer, node);
          else if (cmd && ts.isShorthandPropertyAssignment(cmd)) record('command', cmd.name, node);
        }
      }
      ts.forEachChild(node, visit);
    };
    visit(tree);
  }
  return { names, unreadable };
}

const SRC = join(REPO_ROOT, 'src');
const cpp = (path: string): string => withoutCppComments(readFileSync(join(SRC, path), 'utf8'));
const matches = (text: string, pattern: RegExp): string[] => [...text.matchAll(pattern)].map((m) => m[1] as string);

/** The commands of the back end's command table. */
function registeredCommands(): Set<string> {
  return new Set(matches(cpp('lib/command_table.cpp'), /\bd\.(?:sync|async)\(\s*"([^"]+)"/g));
}

/** The commands the desktop shell answers itself (the framework's plugin commands, the page-ready signal). */
function shellCommands(): Set<string> {
  const files = readTree(join(SRC, 'shell/gtk'), ['.cpp', '.hpp']).map((file) => withoutCppComments(file.text));
  return new Set(
    files.flatMap((text) => [
      ...matches(text, /"(plugin:[a-z_]+\|[a-z_]+)"/g),
      ...matches(text, /\bk\w*Command\[\]\s*=\s*"([^"]+)"/g),
    ]),
  );
}

/** The events the back end sends: the event argument of every emit_to, emit_on_main and emit_all. */
function backendEvents(): { events: Set<string>; unknown: string[] } {
  const files = readTree(SRC, ['.cpp', '.hpp']).map((file) => ({
    path: file.path,
    text: withoutCppComments(file.text),
  }));
  const constants = new Map<string, Set<string>>();
  for (const { text } of files)
    for (const [, name, value] of text.matchAll(/\b(k\w+)(?:\[\])?\s*=\s*"([^"]*)"/g))
      constants.set(name as string, (constants.get(name as string) ?? new Set<string>()).add(value as string));
  const events = new Set<string>();
  const unknown: string[] = [];
  const argument = String.raw`(?:std::string(?:_view)?\(\s*)?(k\w+|"[^"]*")`;
  const calls = [
    new RegExp(String.raw`\b(?:emit_to|emit_on_main)\s*\(\s*[^,;]+?,\s*` + argument, 'g'),
    new RegExp(String.raw`\bemit_all\s*\(\s*` + argument, 'g'),
  ];
  for (const { path, text } of files)
    for (const pattern of calls)
      for (const [, name] of text.matchAll(pattern)) {
        if ((name as string).startsWith('"')) {
          events.add((name as string).slice(1, -1));
          continue;
        }
        const values = constants.get(name as string);
        if (values?.size === 1) events.add([...values][0] as string);
        else unknown.push(`${path}: ${name}`);
      }
  return { events, unknown };
}

describe('names shared with the back end', () => {
  const web = scanWeb(readTree(WEB_SRC, ['.ts', '.tsx']));
  const backend = backendEvents();
  const provided: Record<Use, Set<string>> = {
    command: new Set([...registeredCommands(), ...shellCommands()]),
    // Events the windows exchange among themselves come from the interface itself.
    listened: new Set([...backend.events, ...web.names.emitted]),
    emitted: new Set(web.names.emitted),
  };

  it('every command and event name of a bridge call can be read', () => {
    expect(web.unreadable).toEqual([]);
    expect(backend.unknown).toEqual([]);
  });

  it.each<[Use, string]>([
    ['command', 'registered in the command table or answered by the shell'],
    ['listened', 'sent by the back end or by a window of the interface'],
  ])('every %s name of the interface is %s', (use) => {
    const missing = [...web.names[use]].filter((name) => !provided[use].has(name) && !(name in AWAITED[use]));
    expect(missing.sort()).toEqual([]);
  });

  it('every awaited name is still used by the interface and not yet provided by the back end', () => {
    const stale = (Object.keys(AWAITED) as Use[]).flatMap((use) =>
      Object.keys(AWAITED[use])
        .filter((name) => !web.names[use].has(name) || provided[use].has(name))
        .map((name) => `${use} ${name}`),
    );
    expect(stale).toEqual([]);
  });

  it('reads the names of every form of bridge call, and refuses one it cannot read', () => {
    const files: SourceFile[] = [
      {
        path: 'foundation/names.ts',
        text: "export const HELLO_EVENT = 'app:hello';\nexport const PING = 'ping_cmd' as const;",
      },
      {
        path: 'mailbox/view.ts',
        text: [
          "import { invoke as call, listen, emitTo } from '../bridge/bridge';",
          "import * as bridge from '../bridge/bridge';",
          "import { HELLO_EVENT, PING } from '../foundation/names';",
          "void call('read_things', {});",
          'void bridge.invoke(PING);',
          "void listen(HELLO_EVENT, () => undefined, 'main');",
          "void emitTo('main', 'app:bye', null);",
          'const name = pick();',
          'void call(name);',
          "// invoke('in_a_comment')",
        ].join('\n'),
      },
      {
        path: 'bridge/native.ts',
        text: [
          'export async function nativeCall(cmd: string, args: object) { return handler.postMessage({ cmd, args }); }',
          "handler.postMessage({ cmd: 'page_ready', args: {} });",
        ].join('\n'),
      },
    ];
    const scan = scanWeb(files);
    expect(scan.names.command).toEqual(new Set(['read_things', 'ping_cmd', 'page_ready']));
    expect(scan.names.listened).toEqual(new Set(['app:hello']));
    expect(scan.names.emitted).toEqual(new Set(['app:bye']));
    expect(scan.unreadable).toEqual(['mailbox/view.ts:9 call(name)']);
  });
});
