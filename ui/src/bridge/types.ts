// Records that cross the bridge, as the host and the service send them.

export interface ApiResponse {
  status: number;
  data: unknown;
}

export interface DnsStatus {
  active: boolean;
  server: string | null;
  zones: number;
  verified: boolean | null;
  lastError: string | null;
}

export type RegisterOutcome = 'ok' | 'login' | 'no_plan' | 'vpn' | 'failed' | 'idle';

export interface RegisterResult {
  result: RegisterOutcome;
  at: number | null;
  reason: string | null;
}

/** A tunnel status as published: a service status, one of the host's own, or null. */
export interface TunnelStatus {
  state?: string;
  error?: string;
  stopReason?: string;
  gameId?: string;
  gameName?: string;
  gameRunning?: boolean;
  gamePids?: number[];
  gameSeen?: boolean;
  autoStopInSec?: number;
  startedAt?: number;
  handshakeAt?: number;
  rxBytes?: number;
  txBytes?: number;
  rejectedIpv6?: number;
  address?: string;
  endpoint?: string;
  dnsModeStopped?: boolean;
  version?: string;
  [key: string]: unknown;
}

export interface GameSpec {
  id: string;
  name: string;
  processes: string[];
}

export interface DetectResult {
  id: string;
  installed: boolean;
  running: boolean;
  exe: string | null;
  source: string | null;
  launchUrl: string | null;
}

export type Unlisten = () => void;
export type JsonArgs = Record<string, unknown>;
