#!/usr/bin/env node
// Start-up and memory of the murmel executable, on a private Xvfb and session bus of its own.
//
//   node bench/app/app_bench.mjs [path/to/murmel] [runs]
//
// Figures (no assertions; goals in brackets):
// - launch to tray ready [<= 0.6 s]: from spawning the process to the log's `tray_ready` line,
//   with the log's `startup` line in between (process and window start, then the shell's own
//   start-up). "cold": a fresh data folder each run (settings, database and icons are created);
//   "warm": the same data folder again.
// - launch to the first bridge call: WebKitWebDriver launches the app; from the session request
//   to the first answered bridge call from the page, and to the first guarded call answered
//   (start-up complete). Includes the driver's own overhead.
// - memory with the window hidden [<= 200 MiB]: the sum of PSS (/proc/<pid>/smaps_rollup) over
//   murmel and every process below it (the WebKit web and network processes), once the page has
//   loaded and the process has settled.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { comm, descendants, nowUs, pssKiB, sleep, startDesktop } from '../support/desktop.mjs';
import { settings as e2eSettings, writeSettings } from '../../tests/e2e/app_helpers.mjs';
import { quick, report } from '../support/report.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, '../..');
const binary = path.resolve(process.argv[2] ?? path.join(top, 'build/dev/murmel'));
const runs = Number(process.argv[3] ?? (quick() ? 1 : 5));

if (!fs.existsSync(binary)) {
  console.error(`app_bench: ${binary} not found (build the murmel target first)`);
  process.exit(2);
}

// "2026-12-15T13:55:00.123456Z" -> microseconds since the epoch.
function parseTimeUs(ts) {
  const m = /^(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?Z$/.exec(ts);
  if (!m) return null;
  const frac = (m[2] ?? '').padEnd(6, '0').slice(0, 6);
  return BigInt(Date.parse(m[1] + 'Z')) * 1000n + BigInt(frac);
}

function logEvents(dir) {
  let text = '';
  try {
    text = fs.readFileSync(path.join(dir, 'murmel.log'), 'utf8');
  } catch {}
  return text
    .split('\n')
    .filter(Boolean)
    .map((l) => {
      const [ts, ev] = l.split(' ');
      return { us: parseTimeUs(ts), event: ev.replace(/^event=/, '') };
    });
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const median = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  return { median, min: s[0], max: s.at(-1) };
};
const ms = (x) => `${x.toFixed(0).padStart(5)} ms`;
const fmt = (name, xs, goal = '') => {
  const { median, min, max } = stats(xs);
  console.log(`${name.padEnd(44)} median ${ms(median)}  min ${ms(min)}  max ${ms(max)}${goal}`);
};

function settings(dir) {
  writeSettings(dir, e2eSettings());
}

async function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// ---- the private display and bus ----
const desk = await startDesktop('murmel-app-bench-');
const { tmp } = desk;
const baseEnv = desk.env;
const version = spawnSync('git', ['-C', top, 'log', '-1', '--format=%h'], { encoding: 'utf8' }).stdout.trim();
console.log(`murmel app benchmark: ${binary} (commit ${version}), ${runs} runs, ${os.cpus().length} CPUs, load ${os.loadavg()[0].toFixed(1)}`);

// ---- launch to tray ready, memory hidden ----
async function launchOnce(home, measureMemory) {
  const dir = path.join(home, 'murmel');
  const seen = logEvents(dir).length; // a warm run's folder holds the earlier runs' lines
  const t0 = nowUs();
  const app = spawn(binary, [], { env: { ...baseEnv, XDG_DATA_HOME: home }, stdio: 'ignore' });
  const exited = new Promise((r) => app.on('exit', r));
  let ev = [];
  const until = Date.now() + 30000;
  while (!ev.some((e) => e.event === 'tray_ready') && Date.now() < until) {
    await sleep(5);
    ev = logEvents(dir).slice(seen);
  }
  const startup = ev.find((e) => e.event === 'startup');
  const ready = ev.find((e) => e.event === 'tray_ready');
  const out = {};
  if (startup && ready) {
    out.toStartup = Number(startup.us - t0) / 1000;
    out.toTray = Number(ready.us - t0) / 1000;
    out.startupToTray = Number(ready.us - startup.us) / 1000;
  }
  if (measureMemory) {
    await sleep(4000); // the page loads and the process settles; the window stays hidden
    const tree = [app.pid, ...descendants(app.pid)];
    out.pss = tree.map((p) => ({ pid: p, name: comm(p), kib: pssKiB(p) }));
  }
  app.kill('SIGTERM');
  await Promise.race([exited, sleep(15000)]);
  app.kill('SIGKILL');
  await sleep(200); // the single-instance name is released
  return out;
}

// The baseline: the window host alone (its demo: the same GTK window, WebKit view and tray,
// with a test page and no application start-up), launched to its "tray ready" line.
async function launchDemo(measureMemory) {
  const t0 = nowUs();
  const demo = spawn(demoBinary, [], { env: { ...baseEnv, XDG_DATA_HOME: path.join(tmp, 'demo') }, stdio: ['ignore', 'pipe', 'ignore'] });
  const exited = new Promise((r) => demo.on('exit', r));
  const out = {};
  const ready = new Promise((resolve) => {
    let buf = '';
    demo.stdout.on('data', (d) => {
      buf += d;
      if (buf.includes('tray ready\n')) resolve(nowUs());
    });
  });
  const t1 = await Promise.race([ready, sleep(30000).then(() => null)]);
  if (t1 !== null) out.toTray = Number(t1 - t0) / 1000;
  if (measureMemory) {
    await sleep(4000);
    out.pss = [demo.pid, ...descendants(demo.pid)].map((p) => ({ pid: p, name: comm(p), kib: pssKiB(p) }));
  }
  demo.kill('SIGTERM');
  await Promise.race([exited, sleep(15000)]);
  demo.kill('SIGKILL');
  await sleep(200);
  return out;
}
const demoBinary = path.join(path.dirname(binary), 'tests/host/murmel-host-demo');
const haveDemo = fs.existsSync(demoBinary);

const cold = [];
const warm = [];
const base = [];
let memory = null;
let baseMemory = null;
for (let i = 0; i < runs; i++) {
  const home = path.join(tmp, `data-${i}`);
  settings(path.join(home, 'murmel'));
  const last = i === runs - 1;
  cold.push(await launchOnce(home, false));
  warm.push(await launchOnce(home, last));
  if (haveDemo) base.push(await launchDemo(last));
  if (last) {
    memory = warm.at(-1).pss;
    baseMemory = base.at(-1)?.pss;
  }
}
const col = (list, k) => list.map((r) => r[k]).filter((x) => x !== undefined);
const median = (xs) => stats(xs).median;
console.log('');
if (haveDemo) {
  fmt('baseline: window host alone, to tray ready', col(base, 'toTray'));
  console.log(`${'ratio app (cold) / window host alone'.padEnd(44)} ${(median(col(cold, 'toTray')) / median(col(base, 'toTray'))).toFixed(2)}`);
}
fmt('cold: launch to tray_ready', col(cold, 'toTray'), '   [goal <= 600 ms]');
fmt('cold: launch to startup (process + window)', col(cold, 'toStartup'));
fmt('cold: startup to tray_ready (shell start-up)', col(cold, 'startupToTray'));
fmt('warm: launch to tray_ready', col(warm, 'toTray'), '   [goal <= 600 ms]');
fmt('warm: launch to startup (process + window)', col(warm, 'toStartup'));
fmt('warm: startup to tray_ready (shell start-up)', col(warm, 'startupToTray'));
for (const [name, list] of [['cold', cold], ['warm', warm]]) {
  report({
    figure: `launch to tray ready, ${name}`,
    value: median(col(list, 'toTray')),
    unit: 'ms',
    baseline: haveDemo ? median(col(base, 'toTray')) : undefined,
    baselineName: 'window host alone',
    goal: { on: 'value', op: '<=', limit: 600 },
    note: `median of ${runs}`,
  });
}

// ---- launch to the first bridge call, through WebKitWebDriver ----
const require = createRequire(path.join(top, 'tests/e2e/package.json'));
let webdriver = null;
try {
  webdriver = require('selenium-webdriver');
} catch {
  console.log('\n(first bridge call: selenium-webdriver not installed; run npm ci in tests/e2e)');
}
if (webdriver) {
  const port = await freePort();
  // WebKitWebDriver starts the app with its own environment: one data folder for these runs.
  const wdHome = path.join(tmp, 'wd-home');
  settings(path.join(wdHome, 'murmel'));
  const wd = spawn('WebKitWebDriver', ['--host=127.0.0.1', `--port=${port}`], {
    env: { ...baseEnv, XDG_DATA_HOME: wdHome },
    stdio: 'ignore',
  });
  desk.own(wd);
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/status`);
      if (r.ok) break;
    } catch {}
    await sleep(100);
  }
  const firstCall = [];
  const guarded = [];
  const call = (driver, method) =>
    driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       if (!window.murmel) { done(false); return; }
       window.murmel.call(arguments[0]).then(() => done(true), () => done(false));`,
      method,
    );
  for (let i = 0; i < runs; i++) {
    const caps = new webdriver.Capabilities();
    caps.set('browserName', 'murmel');
    caps.set('webkitgtk:browserOptions', { binary, args: ['--automation'] });
    const t0 = nowUs();
    const driver = await new webdriver.Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build();
    while (!(await call(driver, 'IsRecording'))) await sleep(5);
    const t1 = nowUs();
    while (!(await call(driver, 'GetConfig'))) await sleep(5);
    const t2 = nowUs();
    firstCall.push(Number(t1 - t0) / 1000);
    guarded.push(Number(t2 - t0) / 1000);
    await driver.quit();
    await sleep(300);
  }
  console.log('');
  fmt('launch to first bridge call (via WebDriver)', firstCall);
  fmt('launch to first guarded call answered', guarded);
  report({ figure: 'launch to first bridge call (via WebDriver)', value: median(firstCall), unit: 'ms', note: `median of ${runs}` });
}

// ---- memory ----
const printTree = (label, tree, goal = '') => {
  const total = tree.reduce((s, p) => s + p.kib, 0);
  console.log(`${label.padEnd(44)} ${(total / 1024).toFixed(1).padStart(7)} MiB${goal}`);
  for (const p of tree) console.log(`  ${String(p.pid).padStart(7)} ${p.name.padEnd(22)} ${(p.kib / 1024).toFixed(1).padStart(7)} MiB`);
  return total;
};
if (memory) {
  console.log('');
  const app = printTree('memory, window hidden (PSS of the tree)', memory, '   [goal <= 200 MiB]');
  let host;
  if (baseMemory) {
    host = printTree('baseline: window host alone (PSS)', baseMemory);
    console.log(`${'ratio app / window host alone'.padEnd(44)} ${(app / host).toFixed(2)}`);
  }
  report({
    figure: 'PSS of the process tree, window hidden',
    value: app / 1024,
    unit: 'MiB',
    baseline: host === undefined ? undefined : host / 1024,
    baselineName: 'window host alone',
    goal: { on: 'value', op: '<=', limit: 200 },
  });
}
process.exit(0);
