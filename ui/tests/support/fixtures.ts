import type { Overview } from '../../src/session/sessionStore';

/** An account summary as the service sends it, with the given parts replaced. */
export function sampleOverview(parts: Partial<Overview> = {}): Overview {
  return {
    user: { name: 'Ali', phone: '0912', role: 'user' },
    sub: { active: true, kind: 'trial', plan: null, endsAt: '2030-01-01T00:00:00Z' },
    dns: null,
    ips: [],
    maxIps: 3,
    currentIp: '203.0.113.7',
    registered: false,
    trial: { available: false, days: 3 },
    pendingOrder: null,
    ...parts,
  };
}
