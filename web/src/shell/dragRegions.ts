import { isApp } from '../foundation/runMode';

const INTERACTIVE = 'button, a, input, textarea, select, [role="button"], [contenteditable="true"]';

function dragRegion(target: EventTarget | null): Element | null {
  if (!(target instanceof Element) || target.closest(INTERACTIVE)) return null;
  return target.closest('[data-drag-region]');
}

/** Elements marked data-drag-region move the undecorated window; a double click maximises or restores it. */
export function installDragRegions(): void {
  if (!isApp) return;
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.detail > 1 || !dragRegion(event.target)) return;
    import('../components/window').then((w) => w.startDragging()).catch(() => undefined);
  });
  document.addEventListener('dblclick', (event) => {
    if (!dragRegion(event.target)) return;
    import('../components/window').then((w) => w.internalToggleMaximize()).catch(() => undefined);
  });
}
