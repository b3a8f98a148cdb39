/**
 * Reads the JSON text of a `read_real_mail` answer as it arrives in pieces:
 * each element of the top-level "messages" array is parsed on its own as soon
 * as its text is complete, so the first records are usable long before the
 * last arrive and the whole text is never held at once. Everything outside
 * that array (the accounts, any other key) is kept as text and parsed at the
 * end, with the array put back: the value equals JSON.parse of the whole text.
 * A text that is not one complete JSON value fails at the end (or at the
 * first record that is not JSON).
 */
export class SnapshotText {
  private outer = '';
  private element: string[] = [];
  private readonly records: unknown[] = [];
  private depth = 0;
  private inString = false;
  private escaped = false;
  /** Inside the top-level "messages" array (its elements are at depth 2). */
  private inMessages = false;
  private sawMessages = false;
  private afterComma = false;
  private readonly stringEnd = /["\\]/g;

  /** Takes the next piece of text; returns how many records are complete so far. */
  push(text: string): number {
    let start = 0;
    let i = 0;
    const n = text.length;
    while (i < n) {
      if (this.inString) {
        if (this.escaped) {
          this.escaped = false;
          i += 1;
          continue;
        }
        this.stringEnd.lastIndex = i;
        const found = this.stringEnd.exec(text);
        if (!found) {
          i = n;
          break;
        }
        i = found.index + 1;
        if (found[0] === '"') this.inString = false;
        else this.escaped = true;
        continue;
      }
      const c = text.charCodeAt(i);
      if (c === 0x22) {
        this.inString = true;
      } else if (c === 0x7b || c === 0x5b) {
        // { [
        if (
          c === 0x5b &&
          this.depth === 1 &&
          !this.inMessages &&
          this.messagesKeyBefore(text.slice(Math.max(start, i - 32), i))
        ) {
          this.outer += text.slice(start, i + 1);
          start = i + 1;
          this.inMessages = true;
          this.sawMessages = true;
          this.afterComma = false;
          this.records.length = 0;
        }
        this.depth += 1;
      } else if (c === 0x7d || c === 0x5d) {
        // } ]
        this.depth -= 1;
        if (this.inMessages && this.depth === 1) {
          this.endElement(text.slice(start, i), true);
          this.inMessages = false;
          start = i;
        }
      } else if (c === 0x2c && this.inMessages && this.depth === 2) {
        // ,
        this.endElement(text.slice(start, i), false);
        start = i + 1;
      }
      i += 1;
    }
    if (start < n) {
      if (this.inMessages) this.element.push(text.slice(start));
      else this.outer += text.slice(start);
    }
    return this.records.length;
  }

  /** The records complete so far, in order (the array is the reader's own: copy it to keep it). */
  get messages(): readonly unknown[] {
    return this.records;
  }

  /** The first part of the value: the top-level object before "messages", once that array has begun. */
  head(): Record<string, unknown> | undefined {
    if (!this.sawMessages || !this.inMessages) return undefined;
    try {
      const value = JSON.parse(`${this.outer}]}`) as unknown;
      return value !== null && typeof value === 'object' && !Array.isArray(value)
        ? (value as Record<string, unknown>)
        : undefined;
    } catch {
      return undefined;
    }
  }

  /** The whole value, once the text is complete. Throws when it is not one JSON value. */
  end(): unknown {
    if (this.inString || this.depth !== 0 || this.inMessages) throw new SyntaxError('the text ended early');
    const value = JSON.parse(this.outer) as unknown;
    if (this.sawMessages && value !== null && typeof value === 'object' && !Array.isArray(value)) {
      (value as Record<string, unknown>)['messages'] = this.records;
    }
    return value;
  }

  private messagesKeyBefore(tail: string): boolean {
    return /"messages"\s*:\s*$/.test(this.outer.slice(-32) + tail);
  }

  private endElement(last: string, closing: boolean): void {
    this.element.push(last);
    const text = this.element.length === 1 ? last : this.element.join('');
    this.element = [];
    // `[]` and the end of `[1 ]` leave only white space; `[1,]` is not JSON.
    if (closing && !this.afterComma && text.trim() === '') return;
    this.records.push(JSON.parse(text) as unknown);
    this.afterComma = !closing;
  }
}
