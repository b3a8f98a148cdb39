// The few parts of jsdom's own API the tests use to open a second, isolated document.
declare module 'jsdom' {
  export class ResourceLoader {
    constructor(options?: Record<string, unknown>);
    fetch(url: string, options: Record<string, unknown>): Promise<Buffer> | null;
  }
  export class JSDOM {
    constructor(html?: string, options?: Record<string, unknown>);
    readonly window: Window & typeof globalThis;
  }
}
