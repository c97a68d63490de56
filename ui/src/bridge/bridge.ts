import { inHost } from './inHost';
import { getTransport, setDefaultTransport } from './transport';
import { createHostTransport } from './hostTransport';
import { createBrowserTransport } from './browserTransport';
import type {
  ApiResponse,
  DetectResult,
  DnsStatus,
  GameSpec,
  JsonArgs,
  RegisterResult,
  TunnelStatus,
  Unlisten,
} from './types';

setDefaultTransport(() => (inHost ? createHostTransport() : createBrowserTransport()));

/** Invokes a host command (or, in a plain browser, the mock). */
export function invokeCommand<T = unknown>(name: string, args?: JsonArgs): Promise<T> {
  return getTransport().invoke(name, args) as Promise<T>;
}

/**
 * Subscribes to a host event. Callers keep the pending result and, when torn
 * down, await it and call the unlisten function it yields.
 */
export function listenEvent<T = unknown>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  return getTransport().listen(name, handler as (payload: unknown) => void);
}

export const bridge = {
  siteUrl: () => invokeCommand<string>('site_url'),
  api: (method: string, path: string, body?: unknown) =>
    invokeCommand<ApiResponse>('api_request', { method, path, body: body ?? null }),
  upload: (path: string, field: string, filePath: string, fields?: Record<string, string>) =>
    invokeCommand<ApiResponse>('api_upload', { path, field, filePath, fields: fields ?? {} }),
  pickImage: () => invokeCommand<string | null>('pick_image'),
  dnsStatus: () => invokeCommand<DnsStatus>('dns_status'),
  dnsConnect: (server: string) => invokeCommand<DnsStatus>('dns_connect', { server }),
  dnsDisconnect: () => invokeCommand<DnsStatus>('dns_disconnect'),
  registerIp: () => invokeCommand<RegisterResult>('register_ip'),
  dnsPing: (server: string) => invokeCommand<number | null>('dns_ping', { server }),
  setMini: (mini: boolean) => invokeCommand<void>('set_mini', { mini }),
  getAutostart: () => invokeCommand<boolean>('get_autostart'),
  setAutostart: (on: boolean) => invokeCommand<void>('set_autostart', { on }),
  openExternal: (url: string) => invokeCommand<void>('open_external', { url }),
  appVersion: () => invokeCommand<string>('app_version'),
  tunnelAvailable: () => invokeCommand<boolean>('tunnel_available'),
  tunnelKey: () => invokeCommand<string>('tunnel_key'),
  tunnelForgetKey: () => invokeCommand<void>('tunnel_forget_key'),
  tunnelStart: (session: unknown) => invokeCommand<TunnelStatus | null>('tunnel_start', { session }),
  tunnelStatus: () => invokeCommand<TunnelStatus | null>('tunnel_status'),
  tunnelStop: () => invokeCommand<TunnelStatus | null>('tunnel_stop'),
  gamesDetect: (games: GameSpec[]) => invokeCommand<DetectResult[]>('games_detect', { games }),
  gameLaunch: (url?: string | null, exe?: string | null) =>
    invokeCommand<void>('game_launch', { url: url ?? null, exe: exe ?? null }),
  deviceName: () => invokeCommand<string>('device_name'),
  otherVpns: () => invokeCommand<string[]>('other_vpns'),
  onDns: (handler: (s: DnsStatus) => void) => listenEvent('talvo://dns', handler),
  onRegister: (handler: (r: RegisterResult) => void) => listenEvent('talvo://register', handler),
  onMini: (handler: (mini: boolean) => void) => listenEvent('talvo://mini', handler),
  onTunnel: (handler: (s: TunnelStatus | null) => void) => listenEvent('talvo://tunnel', handler),
  window: {
    minimize: () => getTransport().window.minimize(),
    hide: () => getTransport().window.hide(),
    startDragging: () => getTransport().window.startDragging(),
  },
};

export type Bridge = typeof bridge;
