import { sameJson } from '../engine/records';
import type { MailMessage } from '../models/types';

// Conversations are computed here from the stored thread headers of every
// message of the snapshot. Identities and links stay inside one account and
// one folder class, so Trash and Spam never join a conversation of normal mail.

export const MAX_IDENTIFIERS = 100;
export const MAX_IDENTIFIER_TEXT = 61_440;

/** A Message-ID in angle brackets, trimmed of spaces; undefined when the text is not one. */
export function messageIdentifier(value: unknown): string | undefined {
  if (typeof value !== 'string' || value.length > 1000) return undefined;
  const text = value.replace(/^ +| +$/g, '');
  if (text.length > 998 || !/^<[\x21-\x7e]+>$/.test(text)) return undefined;
  const inner = text.slice(1, -1);
  if (/[<>]/.test(inner)) return undefined;
  const at = inner.indexOf('@');
  if (at <= 0 || at === inner.length - 1 || inner.indexOf('@', at + 1) !== -1) return undefined;
  return text;
}

function remoteOf(message: MailMessage): Record<string, unknown> | undefined {
  const remote = message.remote;
  return remote !== null && typeof remote === 'object' && !Array.isArray(remote) ? remote : undefined;
}

/** A message's identity; conflicting server and outgoing ids leave it without one. */
export function messageIdentity(message: MailMessage): { identity?: string; conflict: boolean } {
  const server = messageIdentifier(remoteOf(message)?.['messageId']);
  const outgoing = messageIdentifier(message['outgoingMessageId']);
  if (server !== undefined && outgoing !== undefined && server !== outgoing) return { conflict: true };
  const identity = server ?? outgoing;
  return identity === undefined ? { conflict: false } : { identity, conflict: false };
}

/**
 * Keeps the first identifier and as many of the last ones as fit within 100
 * identifiers and 61,440 characters (one separator between identifiers).
 */
export function capIdentifiers(list: string[]): string[] {
  const first = list[0];
  if (first === undefined) return [];
  let length = first.length;
  const taken: string[] = [];
  for (let index = list.length - 1; index >= 1 && taken.length < MAX_IDENTIFIERS - 1; index -= 1) {
    const item = list[index] as string;
    if (length + 1 + item.length > MAX_IDENTIFIER_TEXT) break;
    length += 1 + item.length;
    taken.push(item);
  }
  return [first, ...taken.reverse()];
}

/** The message's ancestors: References (first and last 99 of a long list), then In-Reply-To. */
export function messageAncestors(message: MailMessage): string[] {
  let references = Array.isArray(message['references']) ? (message['references'] as unknown[]) : [];
  if (references.length > MAX_IDENTIFIERS) references = [references[0], ...references.slice(-(MAX_IDENTIFIERS - 1))];
  const seen = new Set<string>();
  const list: string[] = [];
  for (const entry of [...references, message['inReplyTo']]) {
    const identifier = messageIdentifier(entry);
    if (identifier === undefined || seen.has(identifier)) continue;
    seen.add(identifier);
    list.push(identifier);
  }
  return capIdentifiers(list);
}

/** The reply headers for an answer to this message; undefined without an identity. */
export function replyHeaders(message: MailMessage): { inReplyTo: string; references: string[] } | undefined {
  const { identity } = messageIdentity(message);
  if (identity === undefined) return undefined;
  const ancestors = messageAncestors(message).filter((item) => item !== identity);
  return { inReplyTo: identity, references: capIdentifiers([...ancestors, identity]) };
}

function folderClass(message: MailMessage): string {
  if (message.folder === 'drafts') return `draft:${message.id}`;
  if (message.folder === 'trash') return 'trash';
  if (message.folder === 'spam') return 'spam';
  return 'normal';
}

const messageKey = (message: MailMessage): string => JSON.stringify([message.account ?? null, message.id]);
const scopeKey = (message: MailMessage): string => JSON.stringify([message.account ?? null, folderClass(message)]);
const identityKey = (scope: string, identifier: string): string => JSON.stringify([scope, identifier]);

interface GroupingFacts {
  key: string;
  conflict: boolean;
  /** The identity's key within the message's scope, when it has an identity. */
  ownKey?: string;
  mailNode: string;
  identityNode?: string;
  ancestorKeys: string[];
}

// Records are never changed in place (a change makes a new object), so what
// grouping needs of a record is worked out once per object: a re-grouping after
// one message changed costs little more than the walk over the list.
const factsCache = new WeakMap<MailMessage, GroupingFacts>();

function groupingFacts(message: MailMessage): GroupingFacts {
  let facts = factsCache.get(message);
  if (facts) return facts;
  const { identity, conflict } = messageIdentity(message);
  const scope = scopeKey(message);
  const key = messageKey(message);
  const ownKey = identity !== undefined ? identityKey(scope, identity) : undefined;
  facts = {
    key,
    conflict,
    mailNode: `mail:${key}`,
    ancestorKeys: messageAncestors(message).map((ancestor) => identityKey(scope, ancestor)),
  };
  if (ownKey !== undefined) {
    facts.ownKey = ownKey;
    facts.identityNode = `identity:${ownKey}`;
  }
  factsCache.set(message, facts);
  return facts;
}

const SENT_AT = /^\d{4}-\d{2}-\d{2}T[^]*(?:Z|[+-]\d{2}:\d{2})$/;
const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const TIME = /^(\d{2}):(\d{2})(?::(\d{2}))?$/;

/** The time that orders a conversation: `sentAt`, else local date and time, else minus infinity. */
export function conversationTime(message: MailMessage): number {
  const sentAt = message['sentAt'];
  if (typeof sentAt === 'string' && SENT_AT.test(sentAt)) {
    const parsed = Date.parse(sentAt);
    if (Number.isFinite(parsed)) return parsed;
  }
  const date = typeof message.date === 'string' ? DATE.exec(message.date) : null;
  const time = typeof message.time === 'string' ? TIME.exec(message.time) : null;
  if (date && time) {
    const value = new Date(
      Number(date[1]),
      Number(date[2]) - 1,
      Number(date[3]),
      Number(time[1]),
      Number(time[2]),
      Number(time[3] ?? 0),
    ).getTime();
    if (Number.isFinite(value)) return value;
  }
  return Number.NEGATIVE_INFINITY;
}

function byConversationOrder(a: MailMessage, b: MailMessage): number {
  const ta = conversationTime(a);
  const tb = conversationTime(b);
  if (ta !== tb) return ta < tb ? -1 : 1;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

// ---- duplicate sent pair ---------------------------------------------------

const MAX_PAYLOAD = 20_971_520;
const MAX_HEADER = 256;
const MAX_DECODED_TOTAL = 15_728_640;
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
const B64_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

/** The base64 payload of a data URL and its decoded size; undefined when it is not a canonical one. */
export function base64DataPayload(value: unknown): { payload: string; size: number } | undefined {
  if (typeof value !== 'string') return undefined;
  const comma = value.indexOf(',');
  if (comma < 0 || comma > MAX_HEADER) return undefined;
  const header = value.slice(0, comma);
  if (!/^data:[^\s,]*;base64$/i.test(header)) return undefined;
  const payload = value.slice(comma + 1);
  if (payload.length > MAX_PAYLOAD || payload.length % 4 !== 0 || !BASE64.test(payload)) return undefined;
  const padding = payload.endsWith('==') ? 2 : payload.endsWith('=') ? 1 : 0;
  if (padding > 0) {
    const last = B64_ALPHABET.indexOf(payload.charAt(payload.length - padding - 1));
    const unused = padding === 2 ? 0b1111 : 0b11;
    if (last < 0 || (last & unused) !== 0) return undefined;
  }
  return { payload, size: (payload.length / 4) * 3 - padding };
}

function addressList(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value
    .map((entry) => (entry !== null && typeof entry === 'object' ? (entry as { email?: unknown }).email : undefined))
    .map((email) => (typeof email === 'string' ? email.trim() : ''))
    .sort();
}

function bodyText(message: MailMessage): string {
  const body = Array.isArray(message.body) ? message.body : [];
  return body.join('\n\n').replace(/\r\n/g, '\n');
}

function sameList(a: string[], b: string[]): boolean {
  return a.length === b.length && a.every((item, index) => item === b[index]);
}

/** A local sent record and its loaded server copy with the same content count as one message. */
export function isDuplicateSentPair(local: MailMessage, server: MailMessage): boolean {
  if (remoteOf(local) !== undefined || messageIdentifier(local['outgoingMessageId']) === undefined) return false;
  if (remoteOf(server)?.['loaded'] !== true) return false;
  if (local.folder !== 'sent' || server.folder !== 'sent' || local.subject !== server.subject) return false;
  if (!sameList(addressList(local.recipients), addressList(server.recipients))) return false;
  if (!sameList(addressList(local.cc), addressList(server.cc))) return false;
  const text = bodyText(local);
  if (text === '' || text !== bodyText(server)) return false;
  const left = Array.isArray(local.attachments) ? local.attachments : [];
  const right = Array.isArray(server.attachments) ? server.attachments : [];
  if (left.length !== right.length) return false;
  let total = 0;
  for (let index = 0; index < left.length; index += 1) {
    const a = left[index];
    const b = right[index];
    if (!a || !b || a.name !== b.name || a.type !== b.type) return false;
    const da = base64DataPayload(a.data);
    const db = base64DataPayload(b.data);
    if (!da || !db || da.payload !== db.payload) return false;
    total += da.size;
    if (total > MAX_DECODED_TOTAL) return false;
  }
  return true;
}

// ---- grouping ---------------------------------------------------------------

/** Union-find over small integers: the nodes of one grouping. */
class UnionFind {
  private readonly index = new Map<string, number>();
  private readonly parent: number[] = [];
  private readonly rank: number[] = [];

  /** The number of a node, made on first sight. */
  node(name: string): number {
    let id = this.index.get(name);
    if (id === undefined) {
      id = this.parent.length;
      this.index.set(name, id);
      this.parent.push(id);
      this.rank.push(0);
    }
    return id;
  }

  find(node: number): number {
    let root = node;
    while (this.parent[root] !== root) root = this.parent[root] as number;
    let current = node;
    while (current !== root) {
      const next = this.parent[current] as number;
      this.parent[current] = root;
      current = next;
    }
    return root;
  }

  union(a: number, b: number): void {
    const ra = this.find(a);
    const rb = this.find(b);
    if (ra === rb) return;
    const rankA = this.rank[ra] as number;
    const rankB = this.rank[rb] as number;
    if (rankA < rankB) this.parent[ra] = rb;
    else if (rankA > rankB) this.parent[rb] = ra;
    else {
      this.parent[rb] = ra;
      this.rank[ra] = rankA + 1;
    }
  }
}

interface Group {
  members: MailMessage[];
  hasMissingAncestors: boolean;
}

export interface ConversationIndex {
  /** Message key → its conversation and the id of the member that stands for it. */
  readonly entries: Map<string, { group: Group; representativeId: string }>;
}

/** Groups every message of the snapshot into conversations. */
export function buildConversations(messages: MailMessage[]): ConversationIndex {
  const facts = messages.map((message) => groupingFacts(message));
  const groups = new Map<string, MailMessage[]>();
  messages.forEach((message, index) => {
    const key = (facts[index] as GroupingFacts).ownKey;
    if (message.folder === 'drafts' || key === undefined) return;
    const list = groups.get(key);
    if (list) list.push(message);
    else groups.set(key, [message]);
  });
  const canonical = new Map<string, MailMessage>();
  const ambiguous = new Set<string>();
  for (const [key, list] of groups) {
    if (list.length === 1) canonical.set(key, list[0] as MailMessage);
    else if (list.length === 2) {
      const [a, b] = list as [MailMessage, MailMessage];
      if (isDuplicateSentPair(a, b)) canonical.set(key, b);
      else if (isDuplicateSentPair(b, a)) canonical.set(key, a);
      else ambiguous.add(key);
    } else ambiguous.add(key);
  }

  const sets = new UnionFind();
  const missing = new Set<number>();
  const representatives = new Map<number, MailMessage>();
  const nodeOf = new Map<string, number>();
  messages.forEach((message, index) => {
    const {
      conflict,
      ownKey,
      key: ownMessageKey,
      mailNode,
      identityNode,
      ancestorKeys,
    } = facts[index] as GroupingFacts;
    const isolated = message.folder === 'drafts' || conflict || (ownKey !== undefined && ambiguous.has(ownKey));
    let node: number;
    if (isolated || ownKey === undefined) {
      node = sets.node(mailNode);
      representatives.set(node, message);
    } else {
      node = sets.node(identityNode as string);
      const chosen = canonical.get(ownKey);
      if (chosen) representatives.set(node, chosen);
    }
    nodeOf.set(ownMessageKey, node);
    if (isolated) return;
    for (const key of ancestorKeys) {
      if (ambiguous.has(key)) {
        missing.add(node);
        continue;
      }
      const ancestorNode = sets.node(`identity:${key}`);
      sets.union(ancestorNode, node);
      if (!canonical.has(key)) missing.add(ancestorNode);
    }
  });

  const byRoot = new Map<number, Group>();
  const groupOf = (node: number): Group => {
    const root = sets.find(node);
    let group = byRoot.get(root);
    if (!group) {
      group = { members: [], hasMissingAncestors: false };
      byRoot.set(root, group);
    }
    return group;
  };
  const seenNodes = new Set<number>();
  const considerNode = (node: number): void => {
    if (seenNodes.has(node)) return;
    seenNodes.add(node);
    const group = groupOf(node);
    const representative = representatives.get(node);
    if (representative) group.members.push(representative);
    if (missing.has(node)) group.hasMissingAncestors = true;
  };
  for (const node of nodeOf.values()) considerNode(node);
  for (const node of missing) considerNode(node);
  for (const group of byRoot.values()) if (group.members.length > 1) group.members.sort(byConversationOrder);

  const entries = new Map<string, { group: Group; representativeId: string }>();
  for (const [key, node] of nodeOf) {
    const representative = representatives.get(node);
    if (!representative) continue;
    entries.set(key, { group: groupOf(node), representativeId: representative.id });
  }
  return { entries };
}

export interface Conversation {
  members: MailMessage[];
  selected: MailMessage;
  latest: MailMessage;
  position: number;
  hasMissingAncestors: boolean;
}

/** The conversation of one message, with the message itself standing for its member. */
export function conversationOf(index: ConversationIndex, message: MailMessage): Conversation {
  const entry = index.entries.get(messageKey(message));
  if (!entry) {
    return {
      members: [message],
      selected: message,
      latest: message,
      position: 1,
      hasMissingAncestors: messageAncestors(message).length > 0,
    };
  }
  const members = entry.group.members.map((member) => (member.id === entry.representativeId ? message : member));
  const position = Math.max(0, members.indexOf(message)) + 1;
  return {
    members,
    selected: message,
    latest: members[members.length - 1] as MailMessage,
    position,
    hasMissingAncestors: entry.group.hasMissingAncestors,
  };
}

// Keys that mark a message's state (read, starred, labelled, snoozed) and take
// no part in grouping: a change of only these keeps the grouping as it was.
const STATE_KEYS: ReadonlySet<string> = new Set(['unread', 'starred', 'important', 'label', 'snoozedUntil']);
/** Above this many changed records the grouping is simply built again. */
const MAX_REGROUPED = 500;

function differsOnlyInState(a: MailMessage, b: MailMessage): boolean {
  if (a.id !== b.id) return false;
  const record = (m: MailMessage): Record<string, unknown> => m as unknown as Record<string, unknown>;
  for (const key of new Set([...Object.keys(a), ...Object.keys(b)])) {
    if (!STATE_KEYS.has(key) && !sameJson(record(a)[key], record(b)[key])) return false;
  }
  return true;
}

/**
 * The previous grouping with the changed records put in place of the old ones,
 * when the list holds the same messages in the same order and only their state
 * keys changed; undefined when it must be built again.
 */
function regroupAfterStateChanges(
  last: { messages: MailMessage[]; index: ConversationIndex },
  messages: MailMessage[],
): ConversationIndex | undefined {
  if (last.messages.length !== messages.length) return undefined;
  const replaced = new Map<MailMessage, MailMessage>();
  for (let i = 0; i < messages.length; i += 1) {
    const before = last.messages[i] as MailMessage;
    const now = messages[i] as MailMessage;
    if (before === now) continue;
    if (replaced.size >= MAX_REGROUPED || !differsOnlyInState(before, now)) return undefined;
    replaced.set(before, now);
  }
  if (replaced.size === 0) return last.index;
  const groups = new Map<Group, Group>();
  const entries = new Map<string, { group: Group; representativeId: string }>();
  for (const [key, entry] of last.index.entries) {
    let group = groups.get(entry.group);
    if (!group) {
      const old = entry.group;
      group = old.members.some((member) => replaced.has(member))
        ? {
            members: old.members.map((member) => replaced.get(member) ?? member),
            hasMissingAncestors: old.hasMissingAncestors,
          }
        : old;
      groups.set(old, group);
    }
    entries.set(key, group === entry.group ? entry : { group, representativeId: entry.representativeId });
  }
  return { entries };
}

const indexCache = new WeakMap<MailMessage[], ConversationIndex>();
let lastGrouped: { messages: MailMessage[]; index: ConversationIndex } | null = null;

/** The grouping of a snapshot, computed once per message list (a copy holding the same records counts as the same list). */
export function conversationIndexFor(messages: MailMessage[]): ConversationIndex {
  let index = indexCache.get(messages);
  if (!index) {
    const last = lastGrouped;
    index = (last && regroupAfterStateChanges(last, messages)) ?? buildConversations(messages);
    indexCache.set(messages, index);
  }
  lastGrouped = { messages, index };
  return index;
}

// ---- finding a record again ----------------------------------------------------

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

function isValidMessageId(value: unknown): value is string {
  return typeof value === 'string' && value.length >= 1 && value.length <= 512 && !CONTROL.test(value);
}

const UINT32 = '(?:[1-9]\\d{0,9})';

function inUint32(text: string): boolean {
  return Number(text) <= 4294967295;
}

/** The ids of local records merged into this record; empty unless every entry is well formed. */
export function aliasIds(message: MailMessage): string[] {
  const account = message.account;
  const list = remoteOf(message)?.['aliasIds'];
  if (typeof account !== 'string' || account === '' || !Array.isArray(list) || list.length > 8) return [];
  const escaped = account.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const pattern = new RegExp(`^remote:${escaped}:[0-9a-f]{64}:(${UINT32}):(${UINT32})$`);
  for (const entry of list) {
    if (!isValidMessageId(entry)) return [];
    const match = pattern.exec(entry);
    if (!match || !inUint32(match[1] as string) || !inUint32(match[2] as string)) return [];
  }
  return list as string[];
}

/** A record by its id, or by an alias when exactly one record carries it. */
export function findRecordById(messages: MailMessage[], id: string): MailMessage | undefined {
  let byId: MailMessage | undefined;
  let idCount = 0;
  let byAlias: MailMessage | undefined;
  let aliasCount = 0;
  for (const message of messages) {
    if (message.id === id) {
      idCount += 1;
      byId = message;
    } else if (aliasIds(message).includes(id)) {
      aliasCount += 1;
      byAlias = message;
    }
  }
  if (idCount === 1) return byId;
  return aliasCount === 1 ? byAlias : undefined;
}

/** Whether two records stand for the same message (one merged into the other counts). */
export function sameMessage(a: MailMessage | null | undefined, b: MailMessage | null | undefined): boolean {
  if (!a || !b) return !a && !b;
  if (typeof a.account !== 'string' || a.account !== b.account) return false;
  if (!isValidMessageId(a.id) || !isValidMessageId(b.id)) return false;
  return a.id === b.id || aliasIds(a).includes(b.id) || aliasIds(b).includes(a.id);
}
