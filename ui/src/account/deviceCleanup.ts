import { apiFetch, type ApiOptions } from '../bridge/api';
import { bridge } from '../bridge/bridge';

export interface CleanupDeps {
  fetch?: <T>(path: string, options?: ApiOptions) => Promise<T>;
  tunnelKey?: () => Promise<string>;
  deviceName?: () => Promise<string>;
  forgetKey?: () => Promise<void>;
}

/**
 * Removes this PC's tunnel device from the account and deletes the local
 * device key. Never fails: the first failing step skips the rest of the
 * removal, and the key is forgotten in every case.
 */
export async function deviceCleanup(deps: CleanupDeps = {}): Promise<void> {
  const call = deps.fetch ?? apiFetch;
  try {
    const publicKey = await (deps.tunnelKey ?? bridge.tunnelKey)();
    const name = await (deps.deviceName ?? bridge.deviceName)();
    const device = await call<{ deviceId?: unknown } | null>('/panel/tunnel/devices', {
      method: 'POST',
      json: { publicKey, name, platform: 'windows' },
    });
    const id = device?.deviceId;
    if (typeof id !== 'string' || id === '') throw new Error('no device id');
    await call(`/panel/tunnel/devices/${encodeURIComponent(id)}`, { method: 'DELETE' });
  } catch {
    // The device stays registered with the service; the key is still forgotten.
  }
  try {
    await (deps.forgetKey ?? bridge.tunnelForgetKey)();
  } catch {
    // nothing more to do
  }
}

export interface SignOutDeps {
  tunnelActive: () => boolean;
  stopTunnel: () => Promise<unknown>;
  dnsOn: () => boolean;
  dnsDisconnect: () => Promise<unknown>;
  cleanup: () => Promise<void>;
  signOut: () => Promise<unknown>;
}

/** Turns off what is on, cleans up the device, then signs out; no step stops the ones after it. */
export async function signOutSteps(deps: SignOutDeps): Promise<void> {
  const step = async (work: () => Promise<unknown>) => {
    try {
      await work();
    } catch {
      // swallowed: the user always ends signed out
    }
  };
  if (deps.tunnelActive()) await step(deps.stopTunnel);
  if (deps.dnsOn()) await step(deps.dnsDisconnect);
  await step(deps.cleanup);
  await step(deps.signOut);
}
