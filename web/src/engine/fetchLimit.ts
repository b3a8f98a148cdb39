/**
 * How many of a folder's newest messages one synchronisation asks for. The back
 * end takes the default when no limit is given and keeps a given one within its
 * own bounds; tests/fetchLimit.test.ts holds both sides to the same figures.
 */
export const DEFAULT_FETCH_LIMIT = 50;
export const MAX_FETCH_LIMIT = 2000;
