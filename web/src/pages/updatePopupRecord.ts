// The update popup's record as the back end sends it, checked as a whole: a
// record that breaks a rule is ignored.
import { isRecord } from '../foundation/errors';
import type { PopupEdge } from './mailPopupRecord';

export interface UpdatePopupRecord {
  generation: number;
  version: string;
  edge: PopupEdge;
}

const EDGES: readonly string[] = ['top', 'bottom', 'left', 'right'];
const MAX_VERSION_LENGTH = 64;
const MAX_PART = 2n ** 64n - 1n;

const NUMBER = '0|[1-9]\\d*';
const PRE_ID = `(?:${NUMBER}|\\d*[A-Za-z-][0-9A-Za-z-]*)`;
const BUILD_ID = '[0-9A-Za-z-]+';
const SEMVER = new RegExp(
  `^(${NUMBER})\\.(${NUMBER})\\.(${NUMBER})(?:-${PRE_ID}(?:\\.${PRE_ID})*)?(?:\\+${BUILD_ID}(?:\\.${BUILD_ID})*)?$`,
);

/**
 * A Semantic Versioning 2.0.0 version of at most 64 characters whose major,
 * minor and patch numbers each fit in 64 bits (read as BigInt: they may pass
 * the range a JavaScript number holds exactly).
 */
export function isUpdateVersion(value: unknown): value is string {
  if (typeof value !== 'string' || value.length > MAX_VERSION_LENGTH) return false;
  const match = SEMVER.exec(value);
  if (!match) return false;
  return match.slice(1, 4).every((part) => BigInt(part) <= MAX_PART);
}

export function readUpdatePopupRecord(value: unknown): UpdatePopupRecord | null {
  if (!isRecord(value)) return null;
  const { generation, version, edge } = value;
  if (typeof generation !== 'number' || !Number.isSafeInteger(generation) || generation < 1) return null;
  if (!isUpdateVersion(version)) return null;
  if (typeof edge !== 'string' || !EDGES.includes(edge)) return null;
  return { generation, version, edge: edge as PopupEdge };
}
