import { listen, type Unlisten } from '../bridge/bridge';

/**
 * The target every link of a shown message opens in. The message frame runs no
 * script, and some web views then run no handler of ours inside it either; a
 * link click in it becomes a request for a window of this name, which the
 * desktop shell does not open but hands back to the page as MAIL_LINK_EVENT.
 */
export const MAIL_LINK_TARGET = 'velmora-mail-link';
export const MAIL_LINK_EVENT = 'velmora:mail-link';

/** A shown message that takes a link handed back; false when it is not its own. */
export type MailLinkHandler = (url: string) => boolean;

const handlers: MailLinkHandler[] = [];
let subscription: Promise<Unlisten> | null = null;

function deliver(url: string): void {
  // The message shown last asks first.
  for (let i = handlers.length - 1; i >= 0; i -= 1) if ((handlers[i] as MailLinkHandler)(url)) return;
}

/** Takes links handed back by the shell while the handler is registered. */
export function onMailLink(handler: MailLinkHandler): () => void {
  handlers.push(handler);
  subscription ??= listen<{ url?: unknown }>(MAIL_LINK_EVENT, (event) => {
    const url = event.payload?.url;
    if (typeof url === 'string') deliver(url);
  }).catch(() => () => undefined);
  return () => {
    const index = handlers.indexOf(handler);
    if (index >= 0) handlers.splice(index, 1);
    if (handlers.length === 0 && subscription) {
      const ending = subscription;
      subscription = null;
      void ending.then((stop) => stop());
    }
  };
}

/** The fragment link ("#name") of an address inside the frame's own document, else null. */
export function frameFragment(url: string): string | null {
  const match = /^about:(?:srcdoc|blank)(#.*)$/.exec(url);
  return match ? (match[1] as string) : null;
}
