// Reads the source trees as text for the checks that hold across files: the
// import layers of web/src and the names the interface and the back end share.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

export const WEB_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const WEB_SRC = join(WEB_ROOT, 'src');
export const REPO_ROOT = resolve(WEB_ROOT, '..');

export interface SourceFile {
  /** Path below the tree's root, with forward slashes. */
  path: string;
  text: string;
}

/** Every file below `root` whose name ends in one of `endings`, in a stable order. */
export function readTree(root: string, endings: readonly string[]): SourceFile[] {
  const files: SourceFile[] = [];
  const walk = (dir: string): void => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (endings.some((ending) => entry.name.endsWith(ending)))
        files.push({ path: relative(root, full).split('\\').join('/'), text: readFileSync(full, 'utf8') });
    }
  };
  walk(root);
  return files.sort((a, b) => a.path.localeCompare(b.path));
}

export const isScript = (path: string): boolean => /\.(?:[cm]?[jt]sx?)$/.test(path);

/**
 * The module names a file imports: static and dynamic imports, `export … from`
 * and type-only imports of a script, @import of a style sheet. Comments and
 * strings are not mistaken for imports.
 */
export function importedModules(path: string, text: string): string[] {
  if (isScript(path)) return ts.preProcessFile(text, true, true).importedFiles.map((file) => file.fileName);
  if (path.endsWith('.css')) {
    const code = text.replace(/\/\*[\s\S]*?\*\//g, '');
    return [...code.matchAll(/@import\s+(?:url\(\s*)?(['"])([^'"]+)\1/g)].map((match) => match[2] as string);
  }
  return [];
}

/** Parses a script for walking its syntax tree. */
export function parseScript(path: string, text: string): ts.SourceFile {
  const kind = path.endsWith('x') ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  return ts.createSourceFile(path, text, ts.ScriptTarget.Latest, true, kind);
}

/** C++ text without its comments (string literals kept as they are). */
export function withoutCppComments(text: string): string {
  return text.replace(
    /("(?:\\.|[^"\\\n])*")|\/\/[^\n]*|\/\*[\s\S]*?\*\//g,
    (match, literal: string | undefined) => literal ?? ' ',
  );
}
