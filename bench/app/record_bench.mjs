#!/usr/bin/env node
// The Record view while a dictation runs, in the real app driven through WebKitWebDriver, on a
// private Xvfb, session bus and sound server whose microphone speaks (the engine's sample speech
// in a loop, fed in real time into a pipe source).
//
//   node bench/app/record_bench.mjs [path/to/murmel] [runs]
//
// Figures (no assertions; goals in brackets):
// - CPU of the web process while a 10 s recording runs on the Record view with its levels
//   (waveform strip, readout, input meter) [<= 5 % of one core], against the same 10 s with the
//   view shown and nothing recording; murmel's own CPU over the same recording is printed beside
//   it.
// - rec:result to the transcript painted [<= 50 ms]: from the result event reaching the page to
//   the second animation frame after the transcript panel shows the text (the page shows it
//   from the event and refreshes the totals and the two newest rows after). Baseline: the same
//   measure for a plain text change in the page, in the same run (one frame or two).
// Needs the engine (scripts/engine env: MURMEL_WHISPER_CLI, MURMEL_TEST_MODEL, MURMEL_JFK_MP3).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { sleep, startDesktop, startWebDriver } from '../support/desktop.mjs';
import { quick, report } from '../support/report.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, '../..');
const binary = path.resolve(process.argv[2] ?? path.join(top, 'build/dev/murmel'));
const runs = Number(process.argv[3] ?? (quick() ? 1 : 3));
const recordMs = quick() ? 4000 : 10000;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};

const { MURMEL_WHISPER_CLI: cli, MURMEL_TEST_MODEL: model, MURMEL_JFK_MP3: speech } = process.env;
if (!fs.existsSync(binary)) {
  console.error(`record_bench: ${binary} not found (build the murmel target first)`);
  process.exit(2);
}
if (!cli || !model || !speech) {
  console.error('record_bench: the engine is not set up (eval "$(scripts/engine env)")');
  process.exit(2);
}
let webdriver;
try {
  webdriver = createRequire(path.join(top, 'tests/e2e/package.json'))('selenium-webdriver');
} catch {
  console.error('record_bench: selenium-webdriver is not installed (npm ci in tests/e2e)');
  process.exit(2);
}

const desk = await startDesktop('murmel-record-bench-');
const tmp = desk.tmp;
let feeder = null;
process.on('exit', () => {
  if (feeder) clearInterval(feeder);
});

async function until(f, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) throw new Error(`record_bench: timed out waiting for ${what}`);
    await sleep(50);
  }
}

// ---- a sound server whose default source "mic" speaks ----
const pulseDir = path.join(tmp, 'pulse');
fs.mkdirSync(pulseDir);
const socket = path.join(pulseDir, 'native');
const fifo = path.join(pulseDir, 'mic.fifo');
fs.writeFileSync(
  path.join(pulseDir, 'default.pa'),
  `.fail
load-module module-null-sink sink_name=null rate=48000 channels=2
set-default-sink null
load-module module-pipe-source source_name=mic file=${fifo} format=s16le rate=16000 channels=1
set-default-source mic
load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}
`,
);
const pulse = spawn(
  'pulseaudio',
  ['--daemonize=no', '-n', '-F', path.join(pulseDir, 'default.pa'), '--exit-idle-time=-1', '--use-pid-file=no',
    '--system=no', '--disable-shm=yes', '--log-target=stderr', '--log-level=error'],
  { env: { ...process.env, HOME: pulseDir, XDG_RUNTIME_DIR: pulseDir, XDG_CONFIG_HOME: path.join(pulseDir, 'config'), PULSE_SERVER: '' }, stdio: 'ignore' },
);
desk.own(pulse);
await until(() => fs.existsSync(socket) && fs.existsSync(fifo), 10000, 'the sound server');
// The speech as raw samples, then a second of silence, fed in a loop in real time: a pipe
// source gives no data at all while nothing writes into it.
const pcm = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', speech, '-ar', '16000', '-ac', '1', '-f', 's16le', '-'], {
  maxBuffer: 64 << 20,
}).stdout;
const loop = Buffer.concat([pcm, Buffer.alloc(32000)]);
const fd = fs.openSync(fifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
const chunk = 1024; // bytes: 32 ms
let fedBytes = 0;
const fedFrom = performance.now();
feeder = setInterval(() => {
  const due = Math.floor(((performance.now() - fedFrom) / 1000) * 32000);
  while (fedBytes + chunk <= due) {
    const off = fedBytes % loop.length;
    const piece = loop.subarray(off, Math.min(off + chunk, loop.length));
    try {
      fs.writeSync(fd, piece);
    } catch {} // a full pipe drops the piece, as a real microphone loses what nobody reads
    fedBytes += piece.length;
  }
}, 16);

// ---- the app's data ----
const home = path.join(tmp, 'data');
fs.mkdirSync(path.join(home, 'murmel'), { recursive: true });
fs.writeFileSync(
  path.join(home, 'murmel', 'config.json'),
  JSON.stringify({
    whisperPath: cli, modelPath: model, micDevice: '', hotkey: 'ctrl+alt+space', hotkeyMode: 'toggle', autoPaste: false,
    keepAudio: false, language: 'en', silenceThresholdDb: -50, uiScale: 1, whisperIdleUnloadSec: 45,
  }),
);
// The user's own cache folder stays, as before.
const env = { ...desk.env, PULSE_SERVER: `unix:${socket}`, XDG_DATA_HOME: home };
if (process.env.XDG_CACHE_HOME === undefined) delete env.XDG_CACHE_HOME;
else env.XDG_CACHE_HOME = process.env.XDG_CACHE_HOME;

// ---- processes and their CPU time ----
function procStat(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = stat.lastIndexOf(')');
    const f = stat.slice(close + 2).split(' ');
    return { comm: stat.slice(stat.indexOf('(') + 1, close), ppid: Number(f[1]), cpu: Number(f[11]) + Number(f[12]) };
  } catch {
    return null;
  }
}
function childrenOf(pid) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (/^\d+$/.test(d) && procStat(Number(d))?.ppid === pid) out.push(Number(d));
  }
  return out;
}
function descendants(pid) {
  return childrenOf(pid).flatMap((c) => [c, ...descendants(c)]);
}
const ticks = Number(spawnSync('getconf', ['CLK_TCK']).stdout.toString().trim()) || 100;
const cpuMs = (pid) => ((procStat(pid)?.cpu ?? NaN) * 1000) / ticks;

// ---- the app under WebKitWebDriver ----
const port = await startWebDriver(desk, env);

const web = [];
const webBaseline = [];
const app = [];
const appBaseline = [];
const painted = [];
const plain = [];
for (let run = 0; run < runs; run++) {
  // A fresh history each run: the panel must change when the transcript arrives.
  for (const f of fs.readdirSync(path.join(home, 'murmel'))) {
    if (f.startsWith('murmel.db')) fs.rmSync(path.join(home, 'murmel', f));
  }
  const caps = new webdriver.Capabilities();
  caps.set('browserName', 'murmel');
  caps.set('webkitgtk:browserOptions', { binary, args: ['--automation'] });
  const driver = await new webdriver.Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build();
  try {
    await driver.manage().setTimeouts({ script: 60000 });
    const js = (s, ...a) => driver.executeScript(s, ...a);
    await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const show = () => window.murmel ? window.murmel.call('host:WindowShow').then(wait, () => setTimeout(show, 20)) : setTimeout(show, 20);
       const wait = () => document.querySelector('.record-button') && document.querySelector('.record-hint kbd') ? done(true) : setTimeout(wait, 20);
       show();`,
    );
    await driver.manage().window().setRect({ width: 1100, height: 760 });
    const mine = descendants(process.pid); // the app runs under this run's WebKitWebDriver
    const appPid = mine.find((p) => /^murmel/.test(procStat(p)?.comm ?? ''));
    const webPid = descendants(appPid).find((p) => (procStat(p)?.comm ?? '').startsWith('WebKitWebProces'));
    if (!appPid || !webPid) throw new Error(`record_bench: murmel (${appPid}) or its web process (${webPid}) not found`);
    await sleep(2000); // the page settles

    // Idle with the Record view shown.
    let w0 = cpuMs(webPid);
    let a0 = cpuMs(appPid);
    let t0 = performance.now();
    await sleep(recordMs);
    let span = performance.now() - t0;
    webBaseline.push(((cpuMs(webPid) - w0) / span) * 100);
    appBaseline.push(((cpuMs(appPid) - a0) / span) * 100);

    // A recording of the same length, started from the orb.
    await js(`window.__levels = 0; window.murmel.on('rec:level', () => window.__levels++);`);
    await driver.findElement(webdriver.By.css('.record-button')).click();
    await until(async () => (await js(`return document.querySelector('.record-state').textContent`)) === 'Recording', 15000, 'Recording');
    // Measured once the levels flow (a loaded machine may take a while to start ffmpeg).
    await until(async () => (await js('return window.__levels')) >= 10, 30000, 'the first levels');
    await js('window.__levels = 0');
    w0 = cpuMs(webPid);
    a0 = cpuMs(appPid);
    t0 = performance.now();
    await sleep(recordMs);
    span = performance.now() - t0;
    web.push(((cpuMs(webPid) - w0) / span) * 100);
    app.push(((cpuMs(appPid) - a0) / span) * 100);
    const levels = await js('return window.__levels');

    // Stop, and time the result event to the transcript painted.
    await js(
      `window.__painted = null;
       window.murmel.on('rec:result', (r) => {
         const t0 = performance.now();
         if (r.status !== 'transcribed') { window.__painted = { status: r.status, error: r.error }; return; }
         const shown = () => {
           const el = document.querySelector('.transcript-text');
           if (el && el.textContent === r.text)
             requestAnimationFrame(() => requestAnimationFrame(() => { window.__painted = { ms: performance.now() - t0 }; }));
           else requestAnimationFrame(shown);
         };
         new MutationObserver((_, o) => {
           const el = document.querySelector('.transcript-text');
           if (el && el.textContent === r.text) { o.disconnect(); shown(); }
         }).observe(document.body, { subtree: true, childList: true, characterData: true });
       });`,
    );
    await driver.findElement(webdriver.By.css('.record-button')).click();
    const result = await until(() => js('return window.__painted'), 120000, 'the transcript');
    if (result.ms === undefined) throw new Error(`record_bench: the dictation gave ${JSON.stringify(result)}`);
    painted.push(result.ms);

    // Baseline: a plain text change painted, the same way.
    plain.push(
      await driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const el = document.querySelector('.record-timer');
         const t0 = performance.now();
         el.firstChild.textContent = el.firstChild.textContent + ' ';
         requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));`,
      ),
    );
    console.log(
      `run ${run + 1}: web process ${web.at(-1).toFixed(1)} % recording (${levels} levels) vs ${webBaseline.at(-1).toFixed(1)} % idle; murmel ${app.at(-1).toFixed(1)} % vs ${appBaseline.at(-1).toFixed(1)} %; rec:result to painted ${painted.at(-1).toFixed(1)} ms vs a plain change ${plain.at(-1).toFixed(1)} ms`,
    );
  } finally {
    await driver.quit();
  }
  await sleep(500);
}

const n = `median of ${runs}, ${recordMs / 1000} s each`;
console.log(`web process CPU while recording: median ${median(web).toFixed(1)} % of one core, idle ${median(webBaseline).toFixed(1)} %   [goal <= 5 %]`);
console.log(`murmel CPU while recording: median ${median(app).toFixed(1)} % of one core, idle ${median(appBaseline).toFixed(1)} %`);
console.log(`rec:result to the transcript painted: median ${median(painted).toFixed(1)} ms, a plain text change ${median(plain).toFixed(1)} ms   [goal <= 50 ms]`);
report({
  figure: 'web process CPU, 10 s recording on the Record view',
  value: median(web), unit: '% core', baseline: median(webBaseline), baselineName: 'same view, not recording',
  goal: { on: 'value', op: '<=', limit: 5 }, note: n,
});
report({
  figure: 'murmel CPU, 10 s recording', value: median(app), unit: '% core', baseline: median(appBaseline),
  baselineName: 'not recording', note: n,
});
report({
  figure: 'rec:result to transcript painted', value: median(painted), unit: 'ms', baseline: median(plain),
  baselineName: 'plain text change painted', goal: { on: 'value', op: '<=', limit: 50 },
  note: `median of ${runs}; the text is shown from the event, the totals and rows refreshed after`,
});
process.exit(0);
