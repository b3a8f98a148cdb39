// The main window's mailbox as the view tests mount it: a fresh engine client
// over the fake shell, the mailbox view inside its provider, first answers
// settled. (A test file's vi.mock of the native bridge is in place before this
// module loads: vitest runs it ahead of the file's imports.)
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { MailEngineClient } from '../../src/engine/client';
import { MailEngineProvider } from '../../src/engine/provider';
import { LanguageRoot } from '../../src/foundation/LanguageRoot';
import { MailboxView, type MailboxViewProps } from '../../src/mailbox/MailboxView';
import type { ReplyHandle } from '../../src/reader/readerContext';
import { flush } from './dom';
import { deferred } from './fakeNative';

export async function mountMailbox(
  root: HTMLElement,
  props: Partial<MailboxViewProps> = {},
): Promise<MailEngineClient> {
  const client = new MailEngineClient({ app: true });
  // Under the root every page has, so that a language switch draws the mailbox again.
  await act(async () => {
    render(
      <LanguageRoot>
        {() => (
          <MailEngineProvider client={client}>
            <MailboxView onHydrated={() => undefined} {...props} />
          </MailEngineProvider>
        )}
      </LanguageRoot>,
      root,
    );
  });
  await flush();
  return client;
}

/** An inline reply whose every save waits until the test settles it (`saves` in the order asked). */
export function pendingReplies(): {
  saves: Array<ReturnType<typeof deferred<boolean>>>;
  onReply: () => ReplyHandle;
} {
  const saves: Array<ReturnType<typeof deferred<boolean>>> = [];
  return {
    saves,
    onReply: () => ({
      save: () => {
        const pending = deferred<boolean>();
        saves.push(pending);
        return pending.promise;
      },
      focus: () => undefined,
    }),
  };
}
