import { invoke } from './core';

// The page has one window, created by the host under this label.
const label = 'main';

export async function minimize(): Promise<void> {
  await invoke('plugin:window|minimize', { label });
}

export async function hide(): Promise<void> {
  await invoke('plugin:window|hide', { label });
}

export async function startDragging(): Promise<void> {
  await invoke('plugin:window|start_dragging', { label });
}
