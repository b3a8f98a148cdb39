// The shell's window operations, loaded on demand by the window controls and drag regions.
import { invoke } from '../bridge/bridge';

export const minimize = (): Promise<unknown> => invoke('plugin:window|minimize');
export const toggleMaximize = (): Promise<unknown> => invoke('plugin:window|toggle_maximize');
export const close = (): Promise<unknown> => invoke('plugin:window|close');
export const startDragging = (): Promise<unknown> => invoke('plugin:window|start_dragging');
export const internalToggleMaximize = (): Promise<unknown> => invoke('plugin:window|internal_toggle_maximize');
