// @vitest-environment node
// The local service answers through the page mock's own table: driven over
// HTTP with the same requests, it says what the browser mode says, and what
// only a real service does (the session cookie, the Origin, uploads, the
// tunnel server's peers) is checked beside it.
import { createServer as createHttpServer, request, type Server } from 'node:http';
import { createServer as createUnixServer, type Server as UnixServer } from 'node:net';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mockApi } from '../../src/mock/mockApi';
import { checkNet, localFacts, type NetInfo } from '../../src/mock/local/facts';
import { MAX_BODY, localApi, peerSocketAdder, type LocalApiOptions } from '../../src/mock/local/server';
import { createState, resetMock, type ServiceFacts } from '../../src/mock/state';

const NOW = Date.UTC(2026, 5, 1, 12, 0, 0);
const BASE = 'https://127.0.39.10:8443';

const NET: NetInfo = {
  dnsServer: '10.240.39.1',
  endpoint: '10.240.39.2:51820',
  serverPublicKey: 'c2VydmVyLXB1YmxpYy1rZXktb2YtdGhlLWxvY2FsLXI=',
  jc: 3,
  jmin: 50,
  jmax: 90,
  s1: 15,
  s2: 20,
  h1: 11,
  h2: 22,
  h3: 33,
  h4: 44,
  serverTunnelAddress: '10.77.39.1',
  tunnelDns: ['10.77.39.1'],
  clientNetwork: '10.77.39.0/24',
  peerSocket: '/nonexistent',
};
const KEY_A = 'YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=';
const KEY_B = 'YmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmI=';

interface Reply {
  status: number;
  data: any;
  cookie: string | null;
}

interface Send {
  json?: unknown;
  raw?: { type: string; body: Buffer | string };
  cookie?: string | null;
  origin?: string | null;
}

let server: Server;
let port = 0;
let dir = '';
let peers: [string, string][] = [];
let peerFails: string | null = null;

async function serve(facts: ServiceFacts, extra: Partial<LocalApiOptions> = {}) {
  const state = createState(new Set(['guest']), Date.now(), facts);
  server = createHttpServer(
    localApi({
      base: BASE,
      state,
      receipts: join(dir, 'receipts'),
      addPeer: async (key, address) => {
        if (peerFails !== null) throw new Error(peerFails);
        peers.push([key, address]);
      },
      ...extra,
    }),
  );
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  port = (server.address() as { port: number }).port;
}

function send(method: string, path: string, opts: Send = {}): Promise<Reply> {
  const headers: Record<string, string> = {};
  if (opts.origin !== null) headers.Origin = opts.origin ?? BASE;
  if (opts.cookie) headers.Cookie = opts.cookie;
  let body: Buffer | string | undefined;
  if (opts.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(opts.json);
  } else if (opts.raw) {
    headers['Content-Type'] = opts.raw.type;
    body = opts.raw.body;
  }
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, method, path: '/api' + path, headers }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        const set = res.headers['set-cookie']?.[0] ?? null;
        resolve({ status: res.statusCode ?? 0, data: text ? JSON.parse(text) : null, cookie: set });
      });
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

/** The ts cookie a Set-Cookie hands out, as the program sends it back. */
const sessionOf = (setCookie: string | null) => (setCookie ? setCookie.split(';')[0] : null);

function form(parts: { name: string; filename?: string; data: string }[]) {
  const boundary = '----talvo' + 'x'.repeat(8);
  const body = parts
    .map(
      (p) =>
        `--${boundary}\r\nContent-Disposition: form-data; name="${p.name}"` +
        (p.filename ? `; filename="${p.filename}"\r\nContent-Type: image/jpeg` : '') +
        `\r\n\r\n${p.data}\r\n`,
    )
    .join('');
  return { type: `multipart/form-data; boundary=${boundary}`, body: body + `--${boundary}--\r\n` };
}

beforeEach(() => {
  // Only the clock is frozen: both answer with the same times and ids, while
  // sockets and the table's own timers run as they do.
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
  dir = mkdtempSync(join(tmpdir(), 'talvo-local-api-'));
  peers = [];
  peerFails = null;
});
afterEach(async () => {
  await new Promise((resolve) => server?.close(resolve));
  vi.useRealTimers();
  rmSync(dir, { recursive: true, force: true });
});

describe('the local service answers from the mock table', () => {
  // Each step: the request, and for the mock the body it gets (an upload
  // arrives at the mock as its fields plus the receipt's path).
  const steps: { method: string; path: string; json?: unknown; upload?: Record<string, string> }[] = [
    { method: 'GET', path: '/panel/overview' },
    { method: 'GET', path: '/games' },
    { method: 'GET', path: '/plans' },
    { method: 'GET', path: '/zones' },
    { method: 'POST', path: '/auth/phone/start', json: { phone: '0935123456' } },
    { method: 'POST', path: '/auth/phone/start', json: { phone: ' 09351234567 ' } },
    { method: 'POST', path: '/auth/phone/verify', json: { phone: '09351234567', code: '0000' } },
    { method: 'POST', path: '/auth/phone/verify', json: { phone: '09351234567', code: '7846', name: 'نگار' } },
    { method: 'GET', path: '/panel/overview' },
    { method: 'POST', path: '/panel/tunnel/devices', json: { publicKey: KEY_A } },
    { method: 'POST', path: '/panel/trial' },
    { method: 'POST', path: '/panel/trial' },
    { method: 'GET', path: '/panel/tunnel' },
    { method: 'POST', path: '/panel/tunnel/devices', json: { publicKey: KEY_A, name: 'PC', platform: 'windows' } },
    { method: 'POST', path: '/panel/tunnel/session', json: { gameId: 'rivals', action: 'start' } },
    { method: 'POST', path: '/panel/ips' },
    { method: 'DELETE', path: '/panel/ips/%E0%A4%A' },
    { method: 'DELETE', path: '/panel/ips/' + encodeURIComponent('203.0.113.7') },
    { method: 'POST', path: '/orders', json: { plan: 'weekly' } },
    { method: 'POST', path: '/orders', json: { plan: 'quarterly' } },
    { method: 'POST', path: '/orders', json: { plan: 'monthly' } },
    { method: 'GET', path: '/orders/current' },
    { method: 'POST', path: `/orders/o${NOW.toString(16)}/discount`, json: { code: 'nope' } },
    { method: 'POST', path: `/orders/o${NOW.toString(16)}/discount`, json: { code: ' rrovw03' } },
    { method: 'POST', path: `/orders/o${NOW.toString(16)}/proof`, upload: { trackingCode: '  ' } },
    { method: 'POST', path: `/orders/o${NOW.toString(16)}/proof`, upload: { trackingCode: '', receipt: 'receipt.jpg' } },
    { method: 'POST', path: '/orders/missing/cancel' },
    { method: 'GET', path: '/orders' },
    { method: 'POST', path: '/support/messages', json: { text: '   ' } },
    { method: 'POST', path: '/support/messages', json: { text: 'سلام' } },
    { method: 'GET', path: '/support/messages' },
    { method: 'POST', path: '/support/read' },
    { method: 'GET', path: '/no/such/path' },
    { method: 'POST', path: '/auth/logout' },
    { method: 'GET', path: '/panel/overview' },
  ];

  it('says what the browser mode says, step by step', async () => {
    resetMock(['guest'], NOW);
    const mockFacts = createState(new Set(['guest']), NOW).facts;
    await serve(mockFacts);
    let session: string | null = null;
    for (const step of steps) {
      let reply: Reply;
      let expected;
      if (step.upload) {
        const { receipt, ...fields } = step.upload;
        const parts = Object.entries(fields).map(([name, data]) => ({ name, data }));
        if (receipt) parts.push({ name: 'receipt', filename: receipt, data: '\xff\xd8 not much of a picture' } as never);
        reply = await send(step.method, step.path, { raw: form(parts), cookie: session });
        expected = mockApi(step.method, step.path, receipt ? { ...fields, receipt: 'C:\\receipt.jpg' } : fields);
      } else {
        reply = await send(step.method, step.path, { json: step.json, cookie: session });
        expected = mockApi(step.method, step.path, step.json ?? null);
      }
      expect({ step, status: reply.status, data: reply.data }).toEqual({ step, ...expected });
      if (step.path === '/auth/phone/verify' && reply.status === 200) session = sessionOf(reply.cookie);
    }
    expect(readdirSync(join(dir, 'receipts'))).toEqual(['receipt-1.jpg']);
  });
});

describe('what only the service over HTTP does', () => {
  async function signedIn(facts: ServiceFacts = localFacts(NET, '4321')) {
    await serve(facts);
    const reply = await send('POST', '/auth/phone/verify', { json: { phone: '09121234567', code: '4321' } });
    expect(reply.status).toBe(200);
    expect(reply.cookie).toMatch(/^ts=[A-Za-z0-9_-]{32}; Path=\/api; Secure; HttpOnly; SameSite=Strict$/);
    return sessionOf(reply.cookie);
  }

  it('signs in by the session cookie alone, which logging out ends', async () => {
    const session = await signedIn();
    expect((await send('GET', '/panel/overview', { cookie: session })).status).toBe(200);
    for (const cookie of [null, 'ts=forged', 'other=' + session!.slice(3)]) {
      expect(await send('GET', '/panel/overview', { cookie })).toMatchObject({ status: 401, data: { error: 'unauthorized' } });
    }
    const out = await send('POST', '/auth/logout', { cookie: session });
    expect(out.cookie).toMatch(/^ts=; Path=\/api; Max-Age=0/);
    expect((await send('GET', '/panel/overview', { cookie: session })).status).toBe(401);
  });

  it("answers only requests that name the service's own origin", async () => {
    const session = await signedIn();
    for (const origin of [null, 'https://127.0.39.10', 'https://evil.example', 'null']) {
      expect(await send('GET', '/panel/overview', { cookie: session, origin })).toEqual({
        status: 403,
        data: { error: 'forbidden' },
        cookie: null,
      });
    }
  });

  it('the sign-in code is the run\'s own', async () => {
    await serve(localFacts(NET, '4321'));
    expect((await send('POST', '/auth/phone/verify', { json: { phone: '09121234567', code: '7846' } })).status).toBe(400);
  });

  it.each([
    ['a body that is not JSON', { type: 'application/json', body: '{"phone":' }, 400, 'invalid_json'],
    ['a form without its boundary', { type: 'multipart/form-data', body: 'x' }, 400, 'invalid_form'],
    ['a form cut short', { type: 'multipart/form-data; boundary=b', body: '--b\r\nContent-Disposition: form-data; name="a"\r\n\r\nx' }, 400, 'invalid_form'],
    ['a receipt that is no picture', form([{ name: 'receipt', filename: 'run.sh', data: '#!/bin/sh' }]), 400, 'invalid_receipt'],
    ['an empty picture', form([{ name: 'receipt', filename: 'r.png', data: '' }]), 400, 'invalid_receipt'],
    ['a body over the limit', { type: 'application/json', body: Buffer.alloc(MAX_BODY + 1, 32) }, 413, 'too_large'],
  ])('refuses %s', async (_, raw, status, error) => {
    const session = await signedIn();
    const reply = await send('POST', '/support/messages', { raw, cookie: session }).catch(() => null);
    // An over-long body may be cut off before its answer is read.
    if (reply !== null) expect(reply).toMatchObject({ status, data: { error } });
    expect(readdirSync(dir)).not.toContain('receipts');
  });

  it.each([
    ['a plain boundary', 'b0und', false],
    ['a quoted boundary', 'with space', true],
  ])('keeps a receipt byte for byte, with %s', async (_, boundary, quoted) => {
    const session = await signedIn();
    await send('POST', '/orders', { json: { plan: 'monthly' }, cookie: session });
    // Bytes that look like the ends of lines and the start of a delimiter.
    const picture = Buffer.from([0xff, 0xd8, 0x0d, 0x0a, 0x2d, 0x2d, 0x0d, 0x0a, 0x00, 0xff, 0x0d]);
    const body = Buffer.concat([
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="trackingCode"\r\n\r\n123\r\n`),
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="receipt"; filename="R.JPG"\r\n\r\n`),
      picture,
      Buffer.from(`\r\n--${boundary}--\r\n`),
    ]);
    const type = `multipart/form-data; boundary=${quoted ? `"${boundary}"` : boundary}`;
    const reply = await send('POST', `/orders/o${NOW.toString(16)}/proof`, { raw: { type, body }, cookie: session });
    expect(reply).toMatchObject({ status: 200, data: { status: 'pending', hasProof: true, trackingCode: '123' } });
    expect(readFileSync(join(dir, 'receipts', 'receipt-1.jpg'))).toEqual(picture);
  });

  it('names the run\'s DNS server and zones', async () => {
    await serve(localFacts({ ...NET, zones: ['arena.talvo.test'] }, '4321'));
    expect(await send('GET', '/zones')).toMatchObject({ status: 200, data: { dnsIp: '10.240.39.1', zones: ['arena.talvo.test'] } });
    server.close();
    await serve(localFacts(null, '4321'));
    expect(await send('GET', '/zones')).toMatchObject({ status: 404, data: { error: 'not_found' } });
  });

  it('registers a device as a peer of the run\'s tunnel server', async () => {
    const session = await signedIn(localFacts({ ...NET, tunnelDns: ['10.77.39.1', '10.77.39.53'] }, '4321'));
    const a = await send('POST', '/panel/tunnel/devices', { json: { publicKey: KEY_A }, cookie: session });
    expect(a).toMatchObject({
      status: 200,
      data: {
        address: '10.77.39.2/32',
        // Text, as the tunnel service reads the record: a comma-separated list.
        dns: '10.77.39.1,10.77.39.53',
        server: { publicKey: NET.serverPublicKey, endpoint: NET.endpoint, mtu: 1280, jc: 3, jmin: 50, jmax: 90, s1: 15, s2: 20, h1: 11, h2: 22, h3: 33, h4: 44 },
      },
    });
    const again = await send('POST', '/panel/tunnel/devices', { json: { publicKey: KEY_A }, cookie: session });
    const b = await send('POST', '/panel/tunnel/devices', { json: { publicKey: KEY_B }, cookie: session });
    expect([again.data.address, b.data.address]).toEqual(['10.77.39.2/32', '10.77.39.3/32']);
    expect(peers).toEqual([
      [KEY_A, '10.77.39.2/32'],
      [KEY_A, '10.77.39.2/32'],
      [KEY_B, '10.77.39.3/32'],
    ]);
  });

  it.each([
    ['a key with a line break', KEY_A.slice(0, 20) + '\nadd ' + KEY_B, 400, 'invalid_public_key'],
    ['a key of 31 bytes', 'YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh', 400, 'invalid_public_key'],
    ['no key', undefined, 400, 'invalid_public_key'],
  ])('refuses %s and adds no peer', async (_, publicKey, status, error) => {
    const session = await signedIn();
    const reply = await send('POST', '/panel/tunnel/devices', { json: { publicKey }, cookie: session });
    expect(reply).toMatchObject({ status, data: { error } });
    expect(peers).toEqual([]);
  });

  it('reports a tunnel server that cannot take the peer, or none at all', async () => {
    const session = await signedIn();
    peerFails = 'wg: no such device';
    expect(await send('POST', '/panel/tunnel/devices', { json: { publicKey: KEY_A }, cookie: session })).toMatchObject({
      status: 503,
      data: { error: 'tunnel_unavailable' },
    });
    server.close();
    const none = await signedIn(localFacts(null, '4321'));
    expect(await send('POST', '/panel/tunnel/devices', { json: { publicKey: KEY_A }, cookie: none })).toMatchObject({
      status: 503,
      data: { error: 'tunnel_unavailable' },
    });
  });

  it('offers the local catalogue: one DNS game and one tunnel game that can be played', async () => {
    await serve(localFacts(NET, '4321'));
    const games = (await send('GET', '/games')).data as { method: string; enabled?: boolean; windows: { processes: string[] } }[];
    expect(games.map((g) => g.method)).toEqual(['dns', 'tunnel']);
    expect(games[1].enabled).toBe(true);
    expect(games.every((g) => g.windows.processes.every((p) => p.endsWith('.exe')))).toBe(true);
  });
});

describe('the network side as the service reads it', () => {
  it.each([
    ['no peer socket', { ...NET, peerSocket: undefined }, /peerSocket/],
    ['a DNS server that is not an address', { ...NET, dnsServer: 'dns.local' }, /dnsServer/],
    ['a parameter that is not a number', { ...NET, h1: '1' }, /h1/],
    ['zones that are no names', { ...NET, zones: 'a.test' }, /zones/],
  ])('refuses net.json with %s', (_, net, message) => {
    expect(() => checkNet(JSON.parse(JSON.stringify(net)))).toThrow(message);
  });

  it.each([
    ['10.77.39.0/30', ['10.77.39.2', null]],
    ['10.77.39.128/25', ['10.77.39.130', '10.77.39.131']],
  ])('hands out the addresses of %s past the server', (cidr, expected) => {
    const facts = localFacts({ ...NET, clientNetwork: cidr, serverTunnelAddress: '10.77.39.1' }, '1');
    const body = (key: string) => facts.device({ publicKey: key });
    const got = [body(KEY_A), body(KEY_B)].map((d) => ('record' in d ? (d.record as { address: string }).address.replace('/32', '') : null));
    expect(got).toEqual(expected);
  });

  describe('the peer socket', () => {
    let unix: UnixServer;
    let socketDir = '';
    afterEach(async () => {
      await new Promise((resolve) => unix.close(resolve));
      rmSync(socketDir, { recursive: true, force: true });
    });

    it.each([
      ['ok\n', null],
      ['error the key is taken\n', 'the key is taken'],
      ['', 'the peer socket closed without an answer'],
    ])('sends one add line; the answer %j', async (answer, failure) => {
      socketDir = mkdtempSync(join(tmpdir(), 'talvo-peer-'));
      const path = join(socketDir, 'peer.sock');
      const lines: string[] = [];
      unix = createUnixServer((c) => {
        c.on('data', (d) => {
          lines.push(d.toString());
          c.end(answer);
        });
      });
      await new Promise<void>((resolve) => unix.listen(path, resolve));
      const added = peerSocketAdder(path)(KEY_A, '10.77.39.2/32');
      if (failure === null) await expect(added).resolves.toBeUndefined();
      else await expect(added).rejects.toThrow(failure);
      expect(lines).toEqual([`add ${KEY_A} 10.77.39.2/32\n`]);
    });
  });
});
