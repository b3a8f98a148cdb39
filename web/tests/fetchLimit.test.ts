import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { FETCH_LIMIT_MAX, FETCH_STEP } from '../src/components/listRules';
import { DEFAULT_FETCH_LIMIT, MAX_FETCH_LIMIT } from '../src/engine/fetchLimit';
import { REPO_ROOT, withoutCppComments } from './support/sources';

/** The back end's figures, read from the synchronisation that applies them. */
function backendLimits(): { fallback: number; least: number; most: number } {
  const text = withoutCppComments(readFileSync(join(REPO_ROOT, 'src/mail_engine/account_sync.cpp'), 'utf8'));
  const figure = (name: string): number => {
    const match = new RegExp(String.raw`\b${name}\s*=\s*(\d+)\s*;`).exec(text);
    if (!match) throw new Error(`${name} is not defined in src/mail_engine/account_sync.cpp`);
    return Number(match[1]);
  };
  return { fallback: figure('kDefaultLimit'), least: figure('kMinLimit'), most: figure('kMaxLimit') };
}

describe('the sync fetch limit', () => {
  const backend = backendLimits();

  it("the interface's default and largest limit are the back end's", () => {
    expect(DEFAULT_FETCH_LIMIT).toBe(backend.fallback);
    expect(MAX_FETCH_LIMIT).toBe(backend.most);
  });

  it('every limit the mailbox asks for, from the first to "Load older messages" at the most, reaches the server unchanged', () => {
    const asked: number[] = [FETCH_STEP];
    while ((asked.at(-1) as number) < FETCH_LIMIT_MAX)
      asked.push(Math.min(FETCH_LIMIT_MAX, (asked.at(-1) as number) + FETCH_STEP));
    const kept = (limit: number): number => Math.min(backend.most, Math.max(backend.least, limit));
    expect(asked.filter((limit) => kept(limit) !== limit)).toEqual([]);
    expect(asked.at(-1)).toBe(backend.most);
  });
});
