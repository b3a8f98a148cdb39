// The main window's mailbox as the view tests mount it: a fresh engine client
// over the fake shell, the mailbox view inside its provider, first answers
// settled. (A test file's vi.mock of the native bridge is in place before this
// module loads: vitest runs it ahead of the file's imports.)
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { MailEngineClient } from '../../src/engine/client';
import { MailEngineProvider } from '../../src/engine/provider';
import { MailboxView, type MailboxViewProps } from '../../src/mailbox/MailboxView';
import { flush } from './dom';

export async function mountMailbox(
  root: HTMLElement,
  props: Partial<MailboxViewProps> = {},
): Promise<MailEngineClient> {
  const client = new MailEngineClient({ app: true });
  await act(async () => {
    render(
      <MailEngineProvider client={client}>
        <MailboxView onHydrated={() => undefined} {...props} />
      </MailEngineProvider>,
      root,
    );
  });
  await flush();
  return client;
}
