// Driving a mounted view the way the view tests do: let the fake shell's
// answers and the renders they cause settle, find buttons by what a user reads
// (their label or text), and click.
import { act } from 'preact/test-utils';
import { settle } from './fakeNative';

/** Lets pending answers and the renders they cause run. */
export async function flush(rounds = 40): Promise<void> {
  await act(async () => {
    await settle(rounds);
  });
}

/** The button labelled (aria-label) or reading `label` inside `scope`. */
export function button(scope: ParentNode, label: string): HTMLButtonElement {
  const found = [...scope.querySelectorAll<HTMLButtonElement>('button')].find(
    (item) => item.getAttribute('aria-label') === label || item.textContent?.trim() === label,
  );
  if (!found) throw new Error(`no button ${label}`);
  return found;
}

/** Clicks and lets what it started settle. */
export async function click(element: Element, rounds = 40): Promise<void> {
  await act(async () => {
    (element as HTMLElement).click();
  });
  await flush(rounds);
}

/** The sidebar's folder or view button that reads `name`. */
export function folder(scope: ParentNode, name: string): HTMLButtonElement {
  const found = [...scope.querySelectorAll<HTMLButtonElement>('.sp-folder')].find(
    (item) => item.querySelector('.sp-folder-label')?.textContent === name,
  );
  if (!found) throw new Error(`no folder ${name}`);
  return found;
}
