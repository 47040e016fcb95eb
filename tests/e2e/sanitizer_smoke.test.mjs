// The real app built with a sanitizer (ASan+UBSan or TSan): one dictation with its page shown,
// then quitting while it is busy (a dictation, a model download, the microphone prewarm right
// after launch), many times each. Run by scripts/test-all through
//   MURMEL_E2E_BUILD=build/asan tests/e2e/run sanitizer_smoke.test.mjs
// with the sanitizer told to write its reports into MURMEL_SANITIZER_LOGS (log_path=...): any
// report there fails the case it appeared in, and so does a quit that hangs, an exit status other
// than 0 or a child of the app that outlives it.
// MURMEL_QUIT_RUNS sets how many times each quit is tried (20 by default).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';

import { bridgeCall, startApp } from './driver.mjs';
import {
  APP_BUS_NAME,
  dataDir,
  eventually,
  launch,
  readLog,
  sleep,
  settings,
  waitExit,
  writeSettings,
} from './app_helpers.mjs';

const run = promisify(execFile);
const APP = process.env.MURMEL_APP;
const LOGS = process.env.MURMEL_SANITIZER_LOGS;
const RUNS = Number(process.env.MURMEL_QUIT_RUNS ?? 20);
const ENGINE = process.env.MURMEL_WHISPER_CLI && process.env.MURMEL_TEST_MODEL;
const PEERS = process.env.PULSE_SERVER;
const PROXY_PORT = process.env.MURMEL_SANITIZER_PROXY_PORT;
const skip = !APP
  ? 'the murmel executable is not built'
  : !LOGS
    ? 'for sanitizer builds only (scripts/test-all asan|tsan)'
    : !ENGINE || !PEERS
      ? 'engine or peers missing (run through tests/e2e/run)'
      : false;

const dir = dataDir();

// ---- sanitizer reports ----

const seen = new Set();
// The reports written since the last call, as one text (empty when there are none).
function newReports() {
  let out = '';
  for (const name of fs.readdirSync(LOGS).sort()) {
    if (seen.has(name)) continue;
    seen.add(name);
    out += `--- ${name}\n${fs.readFileSync(path.join(LOGS, name), 'utf8')}\n`;
  }
  return out;
}

// ---- processes ----

// pid -> {ppid, start, state} of every process, from /proc.
function processTable() {
  const table = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue; // ended meanwhile
    }
    // The command name may hold spaces and parentheses: the fields follow the last ")".
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    table.set(Number(name), { ppid: Number(f[1]), state: f[0], start: f[19] });
  }
  return table;
}

// Every process below pid, with its start time (so a recycled pid is never mistaken for it).
function descendants(pid) {
  const table = processTable();
  const out = [];
  const walk = (p) => {
    for (const [child, info] of table) {
      if (info.ppid === p) {
        out.push({ pid: child, start: info.start });
        walk(child);
      }
    }
  };
  walk(pid);
  return out;
}

function stillRunning(procs) {
  const table = processTable();
  return procs.filter((p) => {
    const now = table.get(p.pid);
    return now && now.start === p.start && now.state !== 'Z';
  });
}

async function commandOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ');
  } catch {
    return '?';
  }
}

// The pid of the process that owns the app's bus name (the instance WebDriver launched).
async function appPid() {
  const { stdout } = await run('busctl', [
    `--address=${process.env.DBUS_SESSION_BUS_ADDRESS}`, '--json=short', 'call',
    'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
    'GetConnectionUnixProcessID', 's', APP_BUS_NAME,
  ]);
  return JSON.parse(stdout).data[0];
}

// Sends SIGTERM (what a session's end sends) and checks the ending: within the limit, exit
// status 0, no child left behind, no sanitizer report.
async function quitAndCheck(pid, ended, what) {
  const children = descendants(pid);
  process.kill(pid, 'SIGTERM');
  const r = await ended();
  // The web engine's processes end once the app has closed their connection.
  let left = stillRunning(children);
  for (let t = 0; left.length && t < 50; t++) {
    await sleep(100);
    left = stillRunning(children);
  }
  const names = await Promise.all(left.map((p) => commandOf(p.pid)));
  for (const p of left) process.kill(p.pid, 'SIGKILL');
  const reports = newReports();
  assert.equal(reports, '', `${what}: sanitizer reports`);
  assert.deepEqual(names, [], `${what}: children left running`);
  if (r) assert.deepEqual([r.code, r.signal], [0, null], `${what}: exit; stderr:\n${r.stderr}`);
}

// Waits until a process that WebDriver started has ended (WebDriver, its parent, collects its
// status).
async function gone(pid) {
  await eventually(
    () => {
      const me = processTable().get(pid);
      return !me || me.state === 'Z';
    },
    { timeout: 30000, describe: () => `for process ${pid} to end` },
  );
  return null;
}

// Starts the app outside WebDriver (no page) and waits until it has started up.
async function launchReady(what) {
  const app = launch(APP);
  await eventually(() => readLog(dir).some((e) => e.event === 'hotkey_registered'), {
    timeout: 60000,
    describe: () => `${what}: for start-up; stderr:\n${app.stderr()}`,
  });
  return app;
}

// Toggles dictation in the running instance the way a desktop key bound to it does.
async function toggle() {
  await run(APP, ['--toggle'], { timeout: 30000 });
}

// A proxy that accepts every tunnel and then says nothing: a download through it stays in its
// TLS handshake until it is cancelled.
function silentProxy(port) {
  const sockets = new Set();
  let tunnels = 0;
  const server = net.createServer((s) => {
    tunnels++;
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
    s.once('data', () => s.write('HTTP/1.1 200 Connection established\r\n\r\n'));
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () =>
      resolve({
        tunnels: () => tunnels,
        close: () => {
          for (const s of sockets) s.destroy();
          server.close();
        },
      }),
    );
  });
}

const rnd = (lo, hi) => lo + Math.floor(Math.random() * (hi - lo));

function freshData(overrides = {}) {
  fs.rmSync(dir, { recursive: true, force: true });
  writeSettings(dir, settings(overrides));
}

describe('under a sanitizer', { skip }, () => {
  before(() => {
    fs.mkdirSync(LOGS, { recursive: true });
    newReports(); // what an earlier run left is not ours
  });

  it('dictates once with the page shown and quits cleanly', async () => {
    freshData();
    const driver = await startApp(APP);
    try {
      await driver.manage().setTimeouts({ script: 120000 });
      await eventually(async () => (await bridgeCall(driver, 'GetConfig')).ok, {
        timeout: 60000,
        describe: () => 'for start-up to finish',
      });
      assert.deepEqual(await bridgeCall(driver, 'StartRecording'), { ok: true, value: null });
      await sleep(2000);
      const stop = await bridgeCall(driver, 'StopRecording');
      assert.equal(stop.ok, true, stop.error);
      assert.equal(stop.value.status, 'transcribed', JSON.stringify(stop.value));
      assert.notEqual(stop.value.text.trim(), '');
      const pid = await appPid();
      await quitAndCheck(pid, () => gone(pid), 'smoke');
    } finally {
      await driver.quit().catch(() => {});
    }
    assert.ok(readLog(dir).some((e) => e.event === 'shutdown'), 'the usual shutdown ran');
  });

  it(`quits during a dictation, ${RUNS} times`, async () => {
    freshData();
    for (let i = 0; i < RUNS; i++) {
      fs.rmSync(path.join(dir, 'murmel.log'), { force: true });
      const app = await launchReady(`run ${i}`);
      await toggle();
      // Half the runs quit while recording, half while the engine transcribes.
      await sleep(rnd(100, 1200));
      if (i % 2 === 1) {
        await toggle();
        await sleep(rnd(0, 800));
      }
      await quitAndCheck(app.child.pid, () => waitExit(app, 30000), `dictation run ${i}`);
    }
  });

  // The download goes to the public model source through the proxy that scripts/test-all
  // names in https_proxy (MURMEL_SANITIZER_PROXY_PORT): it takes the tunnel and says nothing, so
  // the download is still in its TLS handshake when the quit comes.
  it(`quits during a model download, ${RUNS} times`, { skip: !PROXY_PORT && 'no proxy port' }, async () => {
    freshData();
    const proxy = await silentProxy(Number(PROXY_PORT));
    try {
      for (let i = 0; i < RUNS; i++) {
        const driver = await startApp(APP);
        try {
          await driver.manage().setTimeouts({ script: 120000 });
          await eventually(async () => (await bridgeCall(driver, 'GetConfig')).ok, {
            timeout: 60000,
            describe: () => `download run ${i}: for start-up`,
          });
          const r = await bridgeCall(driver, 'DownloadModel', 'tiny.en');
          assert.equal(r.ok, true, r.error);
          await eventually(() => proxy.tunnels() > i, {
            describe: () => `download run ${i}: for the download to reach the proxy`,
          });
          await sleep(rnd(0, 400));
          const pid = await appPid();
          await quitAndCheck(pid, () => gone(pid), `download run ${i}`);
        } finally {
          await driver.quit().catch(() => {});
        }
      }
    } finally {
      proxy.close();
    }
  });

  it(`quits while the microphone is prewarmed at launch, ${RUNS} times`, async () => {
    freshData();
    for (let i = 0; i < RUNS; i++) {
      fs.rmSync(path.join(dir, 'murmel.log'), { force: true });
      const app = launch(APP);
      await eventually(() => readLog(dir).some((e) => e.event === 'tray_ready'), {
        timeout: 60000,
        describe: () => `prewarm run ${i}: for the tray; stderr:\n${app.stderr()}`,
      });
      await sleep(rnd(0, 150));
      await quitAndCheck(app.child.pid, () => waitExit(app, 30000), `prewarm run ${i}`);
    }
  });
});
