#!/usr/bin/env node
// The desktop program's first minute, measured: start-to-first-frame, the
// sign-in screen's idle processor use (shown and hidden) and the memory of
// the program and its web processes. Prints figures; asserts nothing.
//
//   node bench/page-bench.mjs [--build build] [--runs 3] [--idle 10] [--hidden 60] [--shot screen.png] [--fresh-display]
//
// Each run starts the test variant (build/test-out/talvo, which has the
// automation socket) on an Xvfb that all runs share (no window manager, no
// GPU: WebKitGTK renders in software; --fresh-display for one per run),
// against a loopback HTTPS service of our own that answers the account
// summary with 401, so the page lands on the sign-in screen.
//
// - first frame: the page's first contentful paint (Paint Timing, taken in
//   the page) against the process's start time from /proc; also when the
//   window was first seen mapped;
// - idle CPU: utime+stime of the program and every descendant (web and
//   network processes) over --idle seconds, in % of one core, once with the
//   window shown on the sign-in screen and once after hiding it;
// - memory: PSS (smaps_rollup) of the program and each descendant, on the
//   sign-in screen and again after --hidden seconds hidden in the tray; also
//   the private part (USS), which does not depend on how many other
//   processes of the machine share the libraries;
// - back: from the tray icon's click to the first capture of the drawn
//   window again;
// - the floors: bench/bare_webview's memory, and its processor when it
//   repaints its whole window 8 times a second in software (--repaint).
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:https';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { deflateSync } from 'node:zlib';
import { join, resolve } from 'node:path';

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : def;
};
const build = resolve(opt('--build', 'build'));
const runs = Number(opt('--runs', '3'));
const idleSeconds = Number(opt('--idle', '10'));
const hiddenSeconds = Number(opt('--hidden', '60'));
const bin = join(build, 'test-out', 'talvo');
if (!existsSync(bin)) {
  console.error(`page-bench: ${bin} is missing (build the tests first)`);
  process.exit(2);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const CLK_TCK = Number(spawnSync('getconf', ['CLK_TCK']).stdout.toString().trim()) || 100;
// When the machine booted, in wall-clock milliseconds, to the hundredth of a
// second (process start times count from the boot). Not /proc/stat's btime:
// that is cut to whole seconds, which put every figure "after start" late by
// up to a second, by however far into its second the boot fell.
const bootEpochMs = () => Date.now() - Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * 1000;

function stat(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const rest = s.slice(s.lastIndexOf(')') + 2).split(' ');
    // fields after the name: state(3) ppid(4) ... utime(14) stime(15) ... starttime(22)
    return { ppid: Number(rest[1]), cpu: Number(rest[11]) + Number(rest[12]), start: Number(rest[19]) };
  } catch {
    return null;
  }
}
function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}
function descendants(root) {
  const kids = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const s = stat(d);
    if (!s) continue;
    if (!kids.has(s.ppid)) kids.set(s.ppid, []);
    kids.get(s.ppid).push(Number(d));
  }
  const out = [];
  const walk = (p) => {
    for (const k of kids.get(p) ?? []) {
      out.push(k);
      walk(k);
    }
  };
  walk(root);
  return out;
}
// The processor that `root` and its descendants take over --idle seconds,
// in % of one core.
async function idleCpu(root) {
  const ps = [root, ...descendants(root)];
  const a = ps.map((p) => stat(p)?.cpu ?? 0);
  const t0 = process.hrtime.bigint();
  await sleep(idleSeconds * 1000);
  const b = ps.map((p) => stat(p)?.cpu ?? 0);
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  const each = {};
  ps.forEach((p, i) => (each[comm(p)] = (each[comm(p)] ?? 0) + (((b[i] - a[i]) / CLK_TCK) / secs) * 100));
  if (process.env.BENCH_DEBUG) console.error('cpu:', JSON.stringify(each));
  return Object.values(each).reduce((x, y) => x + y, 0);
}
function rollup(pid, field) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    return Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text)[1]) / 1024;
  } catch {
    return 0;
  }
}
const pss = (pid) => rollup(pid, 'Pss');
const uss = (pid) => rollup(pid, 'Private_Clean') + rollup(pid, 'Private_Dirty');

function request(socket, req) {
  return new Promise((resolveReq) => {
    const c = connect(socket);
    let data = '';
    c.on('error', () => resolveReq(null));
    c.on('connect', () => c.write(JSON.stringify(req) + '\n'));
    c.on('data', (d) => (data += d));
    c.on('end', () => {
      try {
        resolveReq(JSON.parse(data));
      } catch {
        resolveReq(null);
      }
    });
  });
}
const evalPage = async (socket, body) => (await request(socket, { op: 'eval', body }))?.value;

// The first line a child writes on `stream` (its display, its bus address).
function firstLine(stream, what) {
  return new Promise((res, rej) => {
    let s = '';
    stream.on('data', (d) => {
      s += d;
      if (s.includes('\n')) res(s.trim());
    });
    setTimeout(() => rej(new Error(`${what} did not start`)), 10000);
  });
}
// Ends the process group of `pid`: asked first, so that a session bus in it
// removes its socket from /tmp, then killed.
async function endGroup(pid) {
  try {
    process.kill(-pid, 'SIGTERM');
  } catch {}
  await sleep(300);
  try {
    process.kill(-pid, 'SIGKILL');
  } catch {}
}
async function startXvfb(dir) {
  const { openSync } = await import('node:fs');
  const log = openSync(join(dir, 'xvfb.log'), 'w');
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-wr'], {
    stdio: ['ignore', log, log, 'pipe'],
  });
  const display = ':' + (await firstLine(x.stdio[3], 'Xvfb'));
  return { x, display };
}

function makeCert(dir) {
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  const r = spawnSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert,
  ]);
  if (r.status !== 0) throw new Error('openssl: ' + r.stderr);
  return { key: readFileSync(key), cert: readFileSync(cert), certFile: cert };
}

async function startService(dir) {
  const c = makeCert(dir);
  const server = createServer({ key: c.key, cert: c.cert }, (req, res) => {
    res.setHeader('Content-Type', 'application/json');
    if (req.method === 'GET' && req.url === '/api/panel/overview') {
      res.statusCode = 401;
      res.end('{"error":"unauthorized"}');
    } else {
      res.end('{}');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, base: `https://127.0.0.1:${server.address().port}`, caFile: c.certFile };
}

// The window's area of the screen: 'none' (the white root of `Xvfb -wr`
// shows: no window in sight), 'black' (a window in sight without content),
// 'background' (a window with only the page's dark base colour) or 'drawn'.
function screen(display) {
  const r = spawnSync('xwd', ['-root', '-silent', '-display', display], { maxBuffer: 64 << 20 });
  if (r.status !== 0) {
    if (process.env.BENCH_DEBUG) console.error('xwd:', r.status, r.error, String(r.stderr));
    return 'none';
  }
  const b = r.stdout;
  const u = (i) => b.readUInt32BE(i * 4);
  const headerSize = u(0);
  const width = u(4);
  const bpl = u(12);
  const ncolors = u(19);
  const data = headerSize + ncolors * 12;
  const step = u(11) / 8; // bytes per pixel; lines are padded to bytes_per_line
  if (step < 3) return 'none';
  let lit = 0;
  let white = 0;
  let black = 0;
  let seen = 0;
  for (let y = 180; y < 900; y += 6) {
    for (let x = (1920 - 1120) / 2; x < (1920 + 1120) / 2 && x < width; x += 6) {
      const o = data + y * bpl + x * step;
      seen++;
      if (Math.min(b[o], b[o + 1], b[o + 2]) >= 250) white++;
      else if (Math.max(b[o], b[o + 1], b[o + 2]) > 24) lit++;
      else if (Math.max(b[o], b[o + 1], b[o + 2]) <= 2) black++;
    }
  }
  if (white * 2 > seen) return 'none';
  if (lit * 200 > seen) return 'drawn';
  return black * 2 > seen ? 'black' : 'background';
}

// The window's area of the screen as a PNG (what the user sees, not the
// web view's own snapshot).
function savePng(display, path) {
  const r = spawnSync('xwd', ['-root', '-silent', '-display', display], { maxBuffer: 64 << 20 });
  if (r.status !== 0) return false;
  const b = r.stdout;
  const u = (i) => b.readUInt32BE(i * 4);
  const width = u(4);
  const bpl = u(12);
  const step = u(11) / 8; // bytes per pixel; lines are padded to bytes_per_line
  const data = u(0) + u(19) * 12;
  const full = process.env.BENCH_FULL_SHOT === "1";
  const W = full ? width : 1120;
  const H = full ? u(5) : 720;
  const x0 = full ? 0 : (1920 - W) / 2;
  const y0 = full ? 0 : (1080 - H) / 2;
  const raw = Buffer.alloc((W * 3 + 1) * H);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const o = data + (y + y0) * bpl + (x + x0) * step;
      const d = y * (W * 3 + 1) + 1 + x * 3;
      raw[d] = b[o + 2];
      raw[d + 1] = b[o + 1];
      raw[d + 2] = b[o];
    }
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, body) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(body.length);
    const tb = Buffer.concat([Buffer.from(type), body]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(tb));
    return Buffer.concat([len, tb, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(W, 0);
  ihdr.writeUInt32BE(H, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  writeFileSync(
    path,
    Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      chunk('IHDR', ihdr),
      chunk('IDAT', deflateSync(raw)),
      chunk('IEND', Buffer.alloc(0)),
    ]),
  );
  return true;
}

// One cache folder for all runs, as a user's own stays between starts: the
// first run starts with it empty (Mesa's shader cache cold), the others warm.
const sharedCache = mkdtempSync(join(tmpdir(), `talvo-page-bench-cache-${process.pid}-`));
process.on('exit', () => rmSync(sharedCache, { recursive: true, force: true }));

// A second start comes on the display and in the session the first one ran
// in: GDK keeps what it learnt of the display's GL visuals on its root window
// for the programs after it, and the session's accessibility bus, started for
// the first web view, stays up. So the runs share one Xvfb and one session
// bus, as they share the cache folder. --fresh-display gives each run a new
// X server and bus instead, as for the first program after a log-in.
const freshDisplay = args.includes('--fresh-display');
const sessionDir = mkdtempSync(join(tmpdir(), `talvo-page-bench-session-${process.pid}-`));
let sharedSession = null;
async function startSession(dir) {
  const { x, display } = await startXvfb(dir);
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address'], {
    env: { PATH: '/usr/bin:/bin', HOME: dir, XDG_RUNTIME_DIR: dir, DISPLAY: display },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await firstLine(bus.stdout, 'the session bus');
  return {
    display,
    address,
    stop() {
      bus.kill('SIGTERM');
      x.kill('SIGTERM');
    },
  };
}
process.on('exit', () => {
  sharedSession?.stop();
  rmSync(sessionDir, { recursive: true, force: true });
});

async function oneRun(index) {
  const dir = mkdtempSync(join(tmpdir(), `talvo-page-bench-${process.pid}-`));
  let session = sharedSession;
  if (freshDisplay) session = await startSession(dir);
  else if (!session) session = sharedSession = await startSession(sessionDir);
  const { display } = session;
  const service = await startService(dir);
  const socket = join(dir, 'run', 'automation.sock');
  for (const d of ['run', 'data', 'config', 'cache', 'home']) spawnSync('mkdir', ['-p', '-m', '0700', join(dir, d)]);
  const env = {
    PATH: '/usr/bin:/bin',
    HOME: join(dir, 'home'),
    XDG_RUNTIME_DIR: join(dir, 'run'),
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_CACHE_HOME: sharedCache,
    DBUS_SESSION_BUS_ADDRESS: session.address,
    TALVO_AUTOMATION_SOCKET: socket,
    TALVO_TEST_SERVICE_BASE: service.base,
    TALVO_TEST_CA_FILE: service.caFile,
    NO_AT_BRIDGE: '1',
    LANG: 'C.UTF-8',
    DISPLAY: display,
  };
  // --env NAME=VALUE (repeatable): for trying a WebKit switch by hand.
  args.forEach((a, i) => {
    if (a === '--env' && args[i + 1]?.includes('=')) {
      const [k, ...v] = args[i + 1].split('=');
      env[k] = v.join('=');
    }
  });
  const { openSync } = await import('node:fs');
  const log = openSync(join(dir, 'talvo.log'), 'w');
  const app = spawn(bin, [], { env, stdio: ['ignore', log, log], detached: true });
  const result = { run: index };
  try {
    const pid = app.pid;
    if (!stat(pid)) throw new Error('the program did not start');
    const startEpochMs = bootEpochMs() + (stat(pid).start / CLK_TCK) * 1000;

    // What the screen shows, captured with xwd as fast as it goes: when the
    // window's area first holds anything but black (the window is centred
    // on the 1920x1080 screen), and whether a black window was ever seen.
    let mappedAt = null;
    let shownAt = null;
    result.blackSeen = 0;
    result.backgroundSeen = 0;
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline && shownAt === null) {
      const w = await request(socket, { op: 'window' });
      const t = Date.now();
      if (w?.ok && w.value.visible && mappedAt === null) mappedAt = t;
      const look = screen(display);
      if (look === 'drawn') shownAt = t;
      else if (look === 'black') result.blackSeen++;
      else if (look === 'background') result.backgroundSeen++;
    }
    result.mapped = mappedAt === null ? null : mappedAt - startEpochMs;
    result.firstFrame = shownAt === null ? null : shownAt - startEpochMs;
    const fcp = await evalPage(
      socket,
      "const p = performance.getEntriesByName('first-contentful-paint')[0];" +
        "return p ? performance.timeOrigin + p.startTime : null;",
    );
    result.fcp = fcp ? fcp - startEpochMs : null;
    // The page's own way there: when its navigation began (the web process
    // ready) and when its script had run (DOMContentLoaded waits for it).
    const nav = await evalPage(
      socket,
      "const n = performance.getEntriesByType('navigation')[0];" +
        'return n ? [performance.timeOrigin, performance.timeOrigin + n.domContentLoadedEventEnd] : null;',
    );
    result.navigation = nav ? nav[0] - startEpochMs : null;
    result.scriptRun = nav ? nav[1] - startEpochMs : null;

    // The sign-in screen, and then the entry animations ended.
    for (let i = 0; i < 300; i++) {
      if (await evalPage(socket, "return !!document.querySelector('.auth .welcome');")) break;
      await sleep(100);
    }
    result.signIn = (await evalPage(socket, "return !!document.querySelector('.auth .welcome');")) === true;
    // --css TEXT: a style sheet added to the page first, for trying a change by hand.
    const css = opt('--css', '');
    if (css) {
      await evalPage(socket, `const s = document.createElement('style'); s.textContent = ${JSON.stringify(css)}; document.head.append(s); return true;`);
    }
    // --js BODY: a function body run in the page first, likewise.
    const js = opt('--js', '');
    if (js) console.log('page says', await evalPage(socket, js));
    await sleep(3000);

    const procs = () => [pid, ...descendants(pid)];
    const measure = () => idleCpu(pid);
    const memory = () => {
      const mem = {};
      let total = 0;
      let own = 0;
      for (const p of procs()) {
        mem[comm(p)] = (mem[comm(p)] ?? 0) + pss(p);
        total += pss(p);
        own += uss(p);
      }
      return { mem, total, own };
    };
    result.cpuShown = await measure();
    // Taken after the entrances have long ended, as the user sees it.
    const shot = opt('--shot', '');
    if (shot && index === 1) savePng(display, shot);
    const shown = memory();
    result.pss = shown.mem;
    result.pssTotal = shown.total;
    result.ussTotal = shown.own;

    await request(socket, { op: 'invoke', cmd: 'plugin:window|hide', args: { label: 'main' } });
    const hiddenAt = Date.now();
    await sleep(1000);
    result.cpuHidden = await measure();
    const rest = hiddenSeconds * 1000 - (Date.now() - hiddenAt);
    if (rest > 0) await sleep(rest);
    const hidden = memory();
    result.pssHidden = hidden.total;
    result.ussHidden = hidden.own;

    // Back from the tray: the icon's click, then the drawn window on screen.
    const clickedAt = Date.now();
    await request(socket, { op: 'tray.icon', tray: 'main', kind: 'click', button: 'left', state: 'up' });
    result.back = null;
    while (Date.now() - clickedAt < 10000 && result.back === null) {
      if (screen(display) === 'drawn') result.back = Date.now() - clickedAt;
    }
  } finally {
    await endGroup(app.pid);
    if (freshDisplay) session.stop();
    service.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
  return result;
}

// The floor: bench/bare_webview (a bare WebKitGTK window with a tiny page),
// its PSS taken the same way 5 s after it started. With `repaint`, the
// processor it takes over --idle seconds to repaint its whole window 8 times
// a second in software, as the program paints.
async function floorRun(repaint = false) {
  const floorBin = join(build, 'bench', 'bare_webview');
  if (!existsSync(floorBin)) return null;
  const dir = mkdtempSync(join(tmpdir(), `talvo-page-bench-floor-${process.pid}-`));
  const { x, display } = await startXvfb(dir);
  for (const d of ['run', 'cache', 'home']) spawnSync('mkdir', ['-p', '-m', '0700', join(dir, d)]);
  const env = {
    PATH: '/usr/bin:/bin',
    HOME: join(dir, 'home'),
    XDG_RUNTIME_DIR: join(dir, 'run'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    NO_AT_BRIDGE: '1',
    DISPLAY: display,
  };
  const app = spawn('dbus-run-session', ['--', floorBin, ...(repaint ? ['--repaint'] : [])], {
    env,
    stdio: 'ignore',
    detached: true,
  });
  try {
    let pid = 0;
    for (let i = 0; i < 500 && !pid; i++) {
      pid = descendants(app.pid).find((p) => comm(p) === 'bare_webview') ?? 0;
      if (!pid) await sleep(5);
    }
    if (!pid) return null;
    // 5 s after its page is on screen: under load the web process may not
    // even have started 5 s after the program did.
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline && screen(display) !== 'background') await sleep(20);
    await sleep(5000);
    if (repaint) return { cpu: await idleCpu(pid) };
    let total = 0;
    let own = 0;
    const mem = {};
    for (const p of [pid, ...descendants(pid)]) {
      mem[comm(p)] = (mem[comm(p)] ?? 0) + pss(p);
      total += pss(p);
      own += uss(p);
    }
    if (process.env.BENCH_DEBUG) console.error('floor:', JSON.stringify(mem));
    return { pss: total, uss: own };
  } finally {
    await endGroup(app.pid);
    x.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  }
}

const median = (xs) => {
  const s = xs.filter((v) => typeof v === 'number').sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const floors = [];
const floorsOwn = [];
for (let i = 0; i < runs; i++) {
  const f = await floorRun();
  if (f !== null) {
    floors.push(f.pss);
    floorsOwn.push(f.uss);
  }
}
if (floors.length) {
  console.log(
    `floor (bare WebKitGTK window, tiny page): PSS ${floors.map((f) => f.toFixed(0)).join(', ')} MB, ` +
      `private ${floorsOwn.map((f) => f.toFixed(0)).join(', ')} MB`,
  );
}
const repaintFloor = await floorRun(true);
if (repaintFloor !== null) {
  console.log(
    `processor floor (the bare window repainted whole 8 times a second, in software): ` +
      `${repaintFloor.cpu.toFixed(0)} % of a core`,
  );
}
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`load average before the runs: ${load()}`);
const all = [];
for (let i = 0; i < runs; i++) {
  const r = await oneRun(i + 1);
  all.push(r);
  const mem = Object.entries(r.pss ?? {})
    .map(([k, v]) => `${k} ${v.toFixed(0)}`)
    .join(', ');
  console.log(
    `run ${r.run}${r.run === 1 ? ' (cold cache)' : ''}: mapped ${r.mapped?.toFixed(0)} ms, first frame ${r.firstFrame?.toFixed(0)} ms ` +
      `(page loaded from ${r.navigation?.toFixed(0)} ms, its script run by ${r.scriptRun?.toFixed(0)} ms, ` +
      `its first paint ${r.fcp?.toFixed(0)} ms, captures of a black window ${r.blackSeen}, of the bare background ${r.backgroundSeen}), ` +
      `sign-in ${r.signIn ? 'reached' : 'NOT reached'}, idle CPU shown ${r.cpuShown?.toFixed(0)} %, ` +
      `hidden ${r.cpuHidden?.toFixed(1)} %, PSS ${r.pssTotal?.toFixed(0)} MB (${mem}; private ${r.ussTotal?.toFixed(0)} MB), ` +
      `after ${hiddenSeconds} s hidden PSS ${r.pssHidden?.toFixed(0)} MB (private ${r.ussHidden?.toFixed(0)} MB), ` +
      `back on screen ${r.back === null ? 'NOT within 10 s' : `${r.back} ms`} after the tray click`,
  );
}
console.log(`load average after the runs: ${load()}`);
const warm = all.length > 1 ? all.slice(1) : all;
console.log(
  `warm runs, median of ${warm.length}: first frame ${median(warm.map((r) => r.firstFrame)).toFixed(0)} ms after start`,
);
console.log(
  `median of ${runs}: window mapped ${median(all.map((r) => r.mapped)).toFixed(0)} ms, ` +
    `first frame ${median(all.map((r) => r.firstFrame)).toFixed(0)} ms after start; ` +
    `idle CPU ${median(all.map((r) => r.cpuShown)).toFixed(0)} % of a core shown, ` +
    `${median(all.map((r) => r.cpuHidden)).toFixed(1)} % hidden; ` +
    `PSS ${median(all.map((r) => r.pssTotal)).toFixed(0)} MB` +
    (floors.length ? ` = ${(median(all.map((r) => r.pssTotal)) / median(floors)).toFixed(2)} x the floor's ${median(floors).toFixed(0)} MB` : '') +
    `, hidden ${median(all.map((r) => r.pssHidden)).toFixed(0)} MB` +
    (floors.length ? ` = ${(median(all.map((r) => r.pssHidden)) / median(floors)).toFixed(2)} x the floor` : '') +
    `; private ${median(all.map((r) => r.ussTotal)).toFixed(0)} MB shown, ${median(all.map((r) => r.ussHidden)).toFixed(0)} MB hidden` +
    (floorsOwn.length ? ` (floor ${median(floorsOwn).toFixed(0)} MB)` : '') +
    `; back on screen ${median(all.map((r) => r.back)).toFixed(0)} ms after the tray click`,
);
sharedSession?.stop();
sharedSession = null;
