// The local service: HTTPS on a loopback address, answering every API path
// the program and the page call from the page mock's one table of answers,
// with the account state that table keeps. Started by `scripts/run --local`;
// never part of what is shipped.
import { randomBytes, randomInt } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import type { IncomingMessage, RequestListener, ServerResponse } from 'node:http';
import { createServer } from 'node:https';
import { connect } from 'node:net';
import { join } from 'node:path';
import type { ApiResponse } from '../../bridge/types';
import { answerApi } from '../mockApi';
import { createState, type MockState } from '../state';
import { checkNet, localFacts, type NetInfo } from './facts';

/** Requests larger than this are refused (a receipt image fits well). */
export const MAX_BODY = 8 * 1024 * 1024;

const RECEIPT_NAME = /\.(jpe?g|png|webp)$/i;

export interface LocalApiOptions {
  /** The service's base address as the program sends it in Origin. */
  base: string;
  state: MockState;
  /** Where received receipts are kept (the run's own folder). */
  receipts: string;
  /** Adds a device's key as the tunnel server's peer; rejects with the reason. */
  addPeer: (publicKey: string, address: string) => Promise<void>;
  log?: (line: string) => void;
}

function readBody(req: IncomingMessage): Promise<Buffer | null> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let size = 0;
    req.on('data', (chunk: Buffer) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        resolve(null);
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

export interface FormPart {
  name: string;
  filename: string | null;
  data: Buffer;
}

/** The parts of a multipart/form-data body; null when it is not one. */
export function parseMultipart(body: Buffer, contentType: string): FormPart[] | null {
  const match = /;\s*boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType);
  const boundary = match?.[1] ?? match?.[2];
  if (!/^multipart\/form-data\s*;/i.test(contentType) || !boundary) return null;
  const delimiter = Buffer.from('--' + boundary);
  const parts: FormPart[] = [];
  let at = body.indexOf(delimiter);
  if (at < 0) return null;
  for (;;) {
    at += delimiter.length;
    if (body.subarray(at, at + 2).toString() === '--') return parts;
    if (body.subarray(at, at + 2).toString() !== '\r\n') return null;
    const headEnd = body.indexOf('\r\n\r\n', at);
    if (headEnd < 0) return null;
    const head = body.subarray(at + 2, headEnd).toString('utf8');
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delimiter]), headEnd + 4);
    if (next < 0) return null;
    const disposition = /^content-disposition:\s*form-data(.*)$/im.exec(head)?.[1] ?? null;
    if (disposition === null) return null;
    const name = /;\s*name="([^"]*)"/i.exec(disposition)?.[1];
    if (name === undefined) return null;
    const filename = /;\s*filename="([^"]*)"/i.exec(disposition)?.[1] ?? null;
    parts.push({ name, filename, data: body.subarray(headEnd + 4, next) });
    at = next + 2;
  }
}

function cookieValue(header: string | undefined, name: string): string | null {
  for (const pair of (header ?? '').split(';')) {
    const eq = pair.indexOf('=');
    if (eq > 0 && pair.slice(0, eq).trim() === name) return pair.slice(eq + 1).trim();
  }
  return null;
}

const fail = (status: number, error: string): ApiResponse => ({ status, data: { error } });

/** The request handler of the local service. */
export function localApi(options: LocalApiOptions): RequestListener {
  const { base, state, receipts, addPeer } = options;
  const log = options.log ?? (() => {});
  // The session cookies this service has handed out and not yet ended.
  const sessions = new Set<string>();
  let uploads = 0;

  async function answer(req: IncomingMessage, res: ServerResponse): Promise<ApiResponse> {
    const url = req.url ?? '/';
    const method = (req.method ?? 'GET').toUpperCase();
    if (!url.startsWith('/api/')) return fail(404, 'not_found');
    // The program names the service's own address; anything else is not it.
    if (req.headers.origin !== base) return fail(403, 'forbidden');
    const raw = await readBody(req);
    if (raw === null) return fail(413, 'too_large');

    let body: unknown = null;
    const type = req.headers['content-type'] ?? '';
    if (/^application\/json\b/i.test(type)) {
      try {
        body = JSON.parse(raw.toString('utf8'));
      } catch {
        return fail(400, 'invalid_json');
      }
    } else if (/^multipart\//i.test(type)) {
      const parts = parseMultipart(raw, type);
      if (parts === null) return fail(400, 'invalid_form');
      const fields: Record<string, string> = {};
      for (const part of parts) {
        if (part.filename === null) {
          fields[part.name] = part.data.toString('utf8');
        } else if (RECEIPT_NAME.test(part.filename) && part.data.length > 0) {
          const stored = `receipt-${++uploads}${RECEIPT_NAME.exec(part.filename)?.[0].toLowerCase()}`;
          mkdirSync(receipts, { recursive: true, mode: 0o700 });
          writeFileSync(join(receipts, stored), part.data, { mode: 0o600 });
          fields[part.name] = stored;
        } else {
          return fail(400, 'invalid_receipt');
        }
      }
      body = fields;
    }

    const session = cookieValue(req.headers.cookie, 'ts');
    state.signedIn = session !== null && sessions.has(session);
    const path = url.slice('/api'.length);
    const reply = answerApi(state, method, path, body);

    const bare = path.split('?')[0];
    if (bare === '/auth/phone/verify' && reply.status === 200) {
      const token = randomBytes(24).toString('base64url');
      sessions.add(token);
      res.setHeader('Set-Cookie', `ts=${token}; Path=/api; Secure; HttpOnly; SameSite=Strict`);
    } else if (bare === '/auth/logout' && session !== null) {
      sessions.delete(session);
      res.setHeader('Set-Cookie', 'ts=; Path=/api; Max-Age=0; Secure; HttpOnly; SameSite=Strict');
    }
    if (method === 'POST' && bare === '/panel/tunnel/devices' && reply.status === 200) {
      const record = reply.data as { address: string };
      try {
        await addPeer((body as { publicKey: string }).publicKey, record.address);
      } catch (e) {
        log(`device registration: the tunnel server refused the peer: ${(e as Error).message}`);
        return fail(503, 'tunnel_unavailable');
      }
    }
    return reply;
  }

  return (req, res) => {
    answer(req, res)
      .catch((e: unknown) => {
        log(`error: ${(e as Error).message}`);
        return fail(500, 'server_error');
      })
      .then((reply) => {
        log(`${req.method} ${req.url} ${reply.status}`);
        if (reply.status === 204) {
          res.writeHead(204).end();
          return;
        }
        const text = JSON.stringify(reply.data);
        res.writeHead(reply.status, {
          'Content-Type': 'application/json; charset=utf-8',
          'Content-Length': Buffer.byteLength(text),
          'Cache-Control': 'no-store',
        });
        res.end(text);
      });
  };
}

/** Adds a peer through the network side's Unix socket: one line, one answer. */
export function peerSocketAdder(path: string): LocalApiOptions['addPeer'] {
  return (publicKey, address) =>
    new Promise((resolve, reject) => {
      const socket = connect(path);
      let answer = '';
      socket.setTimeout(10_000, () => socket.destroy(new Error('no answer from the peer socket')));
      socket.on('connect', () => socket.write(`add ${publicKey} ${address}\n`));
      socket.on('data', (chunk) => {
        answer += chunk.toString('utf8');
        const line = answer.indexOf('\n');
        if (line < 0) return;
        socket.end();
        const first = answer.slice(0, line);
        if (first === 'ok') resolve();
        else reject(new Error(first.replace(/^error /, '')));
      });
      socket.on('error', reject);
      socket.on('close', () => reject(new Error('the peer socket closed without an answer')));
    });
}

function main(argv: string[]): void {
  const arg = (name: string) => {
    const i = argv.indexOf(name);
    if (i < 0 || i + 1 >= argv.length) throw new Error(`usage: server.mjs --state DIR --listen HOST:PORT (missing ${name})`);
    return argv[i + 1];
  };
  const dir = arg('--state');
  const listen = arg('--listen');
  const colon = listen.lastIndexOf(':');
  const host = listen.slice(0, colon);
  const port = Number(listen.slice(colon + 1));

  let net: NetInfo | null = null;
  try {
    net = checkNet(JSON.parse(readFileSync(join(dir, 'net.json'), 'utf8')));
  } catch (e) {
    if ((e as NodeJS.ErrnoException).code !== 'ENOENT') throw e;
    console.log('talvo local service: no network side (net.json): no game DNS server and no tunnel server in this run');
  }
  const code = String(randomInt(0, 10_000)).padStart(4, '0');
  const state = createState(new Set(['guest']), Date.now(), localFacts(net, code));
  const handler = localApi({
    base: `https://${listen}`,
    state,
    receipts: join(dir, 'receipts'),
    addPeer: net ? peerSocketAdder(net.peerSocket) : () => Promise.reject(new Error('no tunnel server in this run')),
    log: (line) => console.log(`talvo local service: ${line}`),
  });
  const server = createServer(
    { key: readFileSync(join(dir, 'ca', 'server.key')), cert: readFileSync(join(dir, 'ca', 'server.pem')) },
    handler,
  );
  // A program that does not trust this run's authority (a local build that
  // missed its rebuild, say) ends its handshakes here.
  server.on('tlsClientError', (e) => console.log(`talvo local service: a TLS handshake failed: ${e.message}`));
  server.listen(port, host, () => {
    console.log(`talvo local service: listening on https://${listen}`);
    console.log(`talvo local service: the sign-in code of this run is ${code} (any mobile number: 09 and nine digits)`);
  });
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (process.argv[1]?.endsWith('server.mjs')) main(process.argv.slice(2));
