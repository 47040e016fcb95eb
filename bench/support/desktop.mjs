// What the app benchmarks share: a private X display and session bus to launch murmel on, a
// WebKitWebDriver on it, the process tree below a process, and its memory (PSS) from /proc.
//
//   import { startDesktop, startWebDriver, descendants, pssKiB, comm, nowUs } from '../support/desktop.mjs';
//   const desk = await startDesktop('murmel-x-bench-');  // desk.env, desk.tmp, desk.displayNumber
//   const port = await startWebDriver(desk, env);        // the driver's port, answering
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The first line a child writes on a stream.
export function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let buf = '';
    stream.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(buf.slice(0, nl).trim());
    });
    stream.on('end', () => reject(new Error('stream ended')));
  });
}

// A TCP port on the loopback address that nothing listened on a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The wall clock in microseconds since the epoch, as precise as the monotonic clock allows
// (comparable with the app's own time stamps).
const wallOrigin = BigInt(Date.now()) * 1000n - process.hrtime.bigint() / 1000n;
export const nowUs = () => wallOrigin + process.hrtime.bigint() / 1000n;

const read = (f) => {
  try {
    return fs.readFileSync(f, 'utf8');
  } catch {
    return '';
  }
};

// Every process below pid (children, their children, ...).
export function descendants(pid) {
  const out = [];
  const stack = [pid];
  while (stack.length) {
    const p = stack.pop();
    let kids = '';
    try {
      for (const t of fs.readdirSync(`/proc/${p}/task`)) kids += ' ' + read(`/proc/${p}/task/${t}/children`);
    } catch {}
    for (const k of kids.split(/\s+/).filter(Boolean).map(Number)) {
      out.push(k);
      stack.push(k);
    }
  }
  return out;
}

export const pssKiB = (pid) => Number(/^Pss:\s+(\d+) kB/m.exec(read(`/proc/${pid}/smaps_rollup`))?.[1] ?? 0);
export const comm = (pid) => read(`/proc/${pid}/comm`).trim() || '?';

// A private Xvfb and session bus in a fresh temporary folder; both (and every process handed to
// desk.own) end, and the folder goes, when this process exits. desk.env is the environment to
// launch murmel with (display, bus, private runtime, config and cache folders, no accessibility
// bus).
export async function startDesktop(prefix) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const peers = [];
  process.on('exit', () => {
    for (const p of peers.reverse()) {
      try {
        process.kill(p.pid, 'SIGKILL');
      } catch {}
    }
    // A web process that was just killed may still be writing its shader cache: retry, and a
    // folder left behind does not fail the bench.
    try {
      fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 5 });
    } catch (e) {
      console.error(`bench: could not remove ${tmp}: ${e.message}`);
    }
  });
  process.on('SIGINT', () => process.exit(130));
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  peers.push(xvfb);
  const displayNumber = await firstLine(xvfb.stdio[3]);
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1', `--address=unix:dir=${tmp}`], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  peers.push(bus);
  const busAddress = await firstLine(bus.stdout);
  fs.mkdirSync(path.join(tmp, 'runtime'), { mode: 0o700 });
  const env = {
    ...process.env,
    DISPLAY: ':' + displayNumber,
    DBUS_SESSION_BUS_ADDRESS: busAddress,
    XDG_RUNTIME_DIR: path.join(tmp, 'runtime'),
    XDG_CONFIG_HOME: path.join(tmp, 'config'),
    XDG_CACHE_HOME: path.join(tmp, 'cache'),
    NO_AT_BRIDGE: '1',
  };
  return { tmp, env, displayNumber, busAddress, own: (p) => peers.push(p) };
}

// The n mappings of pid holding the most PSS, summed by file (anonymous memory by its kind):
// "libwebkit2gtk-4.1.so.0 41.2, [heap] 20.3, ..." in MiB.
export function topMappings(pid, n = 8) {
  const by = new Map();
  let name = '';
  for (const line of read(`/proc/${pid}/smaps`).split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      name = head[1] ? path.basename(head[1]) : '[anonymous]';
      continue;
    }
    const pss = /^Pss:\s+(\d+) kB/.exec(line);
    if (pss) by.set(name, (by.get(name) ?? 0) + Number(pss[1]));
  }
  return [...by.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, n)
    .map(([k, v]) => `${k} ${(v / 1024).toFixed(1)}`)
    .join(', ');
}

// A WebKitWebDriver on the desktop, with env (default desk.env) for the programs it launches;
// it ends with the desktop. Resolves with its port once it answers (10 s at most).
export async function startWebDriver(desk, env = desk.env) {
  const port = await freePort();
  const wd = spawn('WebKitWebDriver', ['--host=127.0.0.1', `--port=${port}`], { env, stdio: 'ignore' });
  desk.own(wd);
  for (let i = 0; i < 100; i++) {
    if ((await fetch(`http://127.0.0.1:${port}/status`).catch(() => null))?.ok) return port;
    await sleep(100);
  }
  throw new Error('WebKitWebDriver did not answer within 10 s');
}
