// The service's facts for a local run on this machine: the same answers as
// the page's browser mode (one table, ../mockApi.ts), with the run's own
// sign-in code, catalogue, DNS server and tunnel server.
import type { ServiceFacts } from '../state';

/** What the network side of the run wrote to net.json. */
export interface NetInfo {
  dnsServer: string;
  endpoint: string;
  serverPublicKey: string;
  jc: number;
  jmin: number;
  jmax: number;
  s1: number;
  s2: number;
  h1: number;
  h2: number;
  h3: number;
  h4: number;
  serverTunnelAddress: string;
  tunnelDns: string[];
  clientNetwork: string;
  peerSocket: string;
  zones?: string[];
}

export const DEFAULT_ZONES = ['play.talvo.test'];

/** The local catalogue: one DNS game and one tunnel game, both installed on this machine. */
export const LOCAL_GAMES = [
  {
    id: 'localdns',
    name: 'Talvo Local DNS Game',
    cover: '',
    platforms: ['windows'],
    method: 'dns',
    windows: { processes: ['talvo-local-dns-game.exe'] },
  },
  {
    id: 'localtunnel',
    name: 'Talvo Local Arena',
    cover: '',
    platforms: ['windows'],
    method: 'tunnel',
    windows: { processes: ['talvo-local-game.exe'] },
    enabled: true,
  },
] as const;

// A WireGuard public key: 32 bytes in padded Base64. Nothing else reaches the
// tunnel server's peer list.
const PUBLIC_KEY = /^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$/;

const NUMBERS = ['jc', 'jmin', 'jmax', 's1', 's2', 'h1', 'h2', 'h3', 'h4'] as const;

function ipv4(text: string): number | null {
  const parts = text.split('.');
  if (parts.length !== 4 || !parts.every((p) => /^(0|[1-9]\d{0,2})$/.test(p) && Number(p) <= 255)) return null;
  return parts.reduce((n, p) => n * 256 + Number(p), 0);
}

const dotted = (n: number) => [24, 16, 8, 0].map((shift) => Math.floor(n / 2 ** shift) % 256).join('.');

/** The client addresses of a network, in order, skipping its first (the server's side) and last. */
export function clientAddresses(cidr: string, taken: Iterable<string> = []): () => string | null {
  const [base, bits] = cidr.split('/');
  const start = ipv4(base ?? '');
  const prefix = Number(bits);
  if (start === null || !Number.isInteger(prefix) || prefix < 16 || prefix > 30) {
    throw new Error(`net.json: clientNetwork ${cidr} is not an IPv4 network of /16 to /30`);
  }
  const size = 2 ** (32 - prefix);
  const first = start - (start % size);
  const used = new Set(taken);
  let next = first + 2;
  return () => {
    while (next < first + size - 1) {
      const address = dotted(next++);
      if (!used.has(address)) {
        used.add(address);
        return address;
      }
    }
    return null;
  };
}

/** Checks what the network side wrote; throws with the member at fault. */
export function checkNet(value: unknown): NetInfo {
  if (typeof value !== 'object' || value === null) throw new Error('net.json: not an object');
  const net = value as Record<string, unknown>;
  for (const key of ['dnsServer', 'endpoint', 'serverPublicKey', 'serverTunnelAddress', 'clientNetwork', 'peerSocket']) {
    if (typeof net[key] !== 'string' || net[key] === '') throw new Error(`net.json: ${key} missing`);
  }
  for (const key of NUMBERS) {
    if (!Number.isInteger(net[key]) || (net[key] as number) < 0) throw new Error(`net.json: ${key} missing`);
  }
  if (!Array.isArray(net.tunnelDns) || !net.tunnelDns.every((d) => typeof d === 'string')) {
    throw new Error('net.json: tunnelDns missing');
  }
  if (ipv4(net.dnsServer as string) === null) throw new Error('net.json: dnsServer is not an IPv4 address');
  if (net.zones !== undefined && !(Array.isArray(net.zones) && net.zones.every((z) => typeof z === 'string'))) {
    throw new Error('net.json: zones is not a list of names');
  }
  return net as unknown as NetInfo;
}

/**
 * The facts of a local run. Without a network side (net === null) the
 * catalogue, sign-in and account still answer, /zones answers 404 as the
 * browser mode does and a device cannot be registered.
 */
export function localFacts(net: NetInfo | null, code: string): ServiceFacts & { addressOf: Map<string, string> } {
  const addressOf = new Map<string, string>();
  const nextAddress = net ? clientAddresses(net.clientNetwork, [net.serverTunnelAddress]) : () => null;
  return {
    code,
    games: () => [...structuredClone(LOCAL_GAMES)],
    zones: net ? { dnsIp: net.dnsServer, zones: [...(net.zones ?? DEFAULT_ZONES)] } : null,
    dnsServer: net?.dnsServer ?? '127.0.0.1',
    currentIp: '127.0.0.1',
    addressOf,
    device: (body) => {
      const key = typeof body.publicKey === 'string' ? body.publicKey : '';
      if (!net) return { status: 503, error: 'tunnel_unavailable' };
      if (!PUBLIC_KEY.test(key)) return { status: 400, error: 'invalid_public_key' };
      // One key keeps its address across registrations, as the service's device list does.
      let address = addressOf.get(key);
      if (address === undefined) {
        const fresh = nextAddress();
        if (fresh === null) return { status: 503, error: 'no_address_left' };
        address = fresh;
        addressOf.set(key, address);
      }
      const record = {
        deviceId: 'dev-' + address.split('.').join('-'),
        address: address + '/32',
        // The record's dns is text: a comma-separated list.
        dns: net.tunnelDns.join(','),
        server: {
          publicKey: net.serverPublicKey,
          endpoint: net.endpoint,
          mtu: 1280,
          ...Object.fromEntries(NUMBERS.map((k) => [k, net[k]])),
        },
      };
      return { record };
    },
  };
}
