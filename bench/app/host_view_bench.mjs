#!/usr/bin/env node
// The window host's own figures for the murmel executable, on a private Xvfb and session bus:
//
//   node bench/app/host_view_bench.mjs [path/to/murmel] [runs]
//
// - hidden memory [<= 80 MiB after launch and after the release]: PSS (/proc/<pid>/smaps_rollup)
//   summed over murmel and every process below it except the engine server, with the window
//   hidden: after launch, after a show and a hide (the view still held: a figure without the
//   goal), and after the view was released (the hidden period is
//   shortened to a few seconds through MURMEL_VIEW_RELEASE_MS). Baseline: the same launch with
//   the view made at launch (--automation, as every launch did before). The notes give the
//   app's resident size too: with murmel alone in the tree, that is its PSS on a machine where
//   nothing else maps the same libraries (PSS here falls as other programs share them).
// - show to the page on screen [<= 500 ms]: from the tray's "Show window" click (the dbusmenu
//   event sent on the bus) to the first moment the screen shows the page in the window: the
//   window's title bar (brand icon and name) read from the X server, pixels unlike the window's
//   background colour. (The host's own "painted" line, the first frame the toolkit drew after
//   the page had loaded, came long before the page itself with the engine's GPU compositing,
//   whose frames arrive later on their own; it stays among the printed steps.) cold = no view
//   when the menu opened (AboutToShow, as a desktop's tray sends it, 200 ms before the click),
//   warm = the view is still held; also a cold show with no menu before it (a middle click),
//   against the same show with the engine's GPU compositing (MURMEL_WEBVIEW_COMPOSITING, the
//   engine's default) as its baseline. The host's steps of the cold show are printed. Baseline
//   of the others: the first show of a launch that made the view at launch. Also the CPU time of
//   the cold show without the menu (the app's from the click, plus the engine's new processes'):
//   unlike the wall time, a busy machine does not stretch it.
// - --toggle hand-over [<= 50 ms]: from spawning `murmel --toggle` to the running instance
//   having the request (its MURMEL_HOST_TIMING line). Baseline: the toolkit's own single-instance hand-over (`murmel
//   --toggle --automation`, which takes that way) to the same line. The same for a plain second
//   launch (`murmel`, as the application menu starts it), which asks for the window that way.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { comm, descendants, nowUs, pssKiB, sleep, startDesktop, topMappings } from '../support/desktop.mjs';
import { quick, report } from '../support/report.mjs';
import { connectX, pixelsUnlike } from '../support/x11.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, '../..');
const binary = path.resolve(process.argv[2] ?? path.join(top, 'build/dev/murmel'));
const runs = Number(process.argv[3] ?? (quick() ? 1 : 3));
const RELEASE_MS = 4000;
const SETTLE_MS = 3000;
const MENU_MS = 200;

if (!fs.existsSync(binary)) {
  console.error(`host_view_bench: ${binary} not found (build the murmel target first)`);
  process.exit(2);
}

// PSS of the tree in MiB, the engine server left out (its size is the model's).
function treeMiB(pid) {
  let kib = 0;
  const parts = [];
  for (const p of [pid, ...descendants(pid)]) {
    if (comm(p).startsWith('whisper-server')) continue;
    const k = pssKiB(p);
    kib += k;
    parts.push(`${comm(p)} ${(k / 1024).toFixed(1)}`);
  }
  return { mib: kib / 1024, parts: parts.join(', ') };
}
// Resident MiB of one process: after launch and after the release the tree is murmel alone, so
// this is the PSS it would have with no other program mapping the same libraries.
const rssMiB = (pid) => Number(/^Rss:\s+(\d+) kB/m.exec(read(`/proc/${pid}/smaps_rollup`))?.[1] ?? 0) / 1024;
// CPU time (user + system) of a process so far, in ms.
function cpuMs(pid) {
  const st = read(`/proc/${pid}/stat`);
  const f = st.slice(st.lastIndexOf(')') + 2).split(' ');
  return ((Number(f[11]) + Number(f[12])) * 1000) / 100;
}
// The CPU a show cost so far: the app's since appCpu, and the engine's processes' (all new).
function showCpu(l, appCpu) {
  let ms = cpuMs(l.app.pid) - appCpu;
  const parts = [`murmel-app ${ms.toFixed(0)}`];
  for (const p of descendants(l.app.pid)) {
    if (!/^WebKit/.test(comm(p))) continue;
    ms += cpuMs(p);
    parts.push(`${comm(p)} ${cpuMs(p).toFixed(0)}`);
  }
  return { ms, parts: parts.join(', ') };
}
const webProcesses = (pid) => descendants(pid).filter((p) => comm(p).startsWith('WebKitWebProces')).length;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// ---- the private display and bus ----
const desk = await startDesktop('murmel-host-bench-');
const { tmp, displayNumber } = desk;
const baseEnv = { ...desk.env, MURMEL_HOST_TIMING: '1', MURMEL_VIEW_RELEASE_MS: String(RELEASE_MS) };
const read = (f) => {
  try {
    return fs.readFileSync(f, 'utf8');
  } catch {
    return '';
  }
};

function gdbus(args) {
  return spawnSync('gdbus', ['call', '--session', ...args], { env: baseEnv, encoding: 'utf8' });
}
function trayShow() {
  const owner = gdbusOwner();
  const item = '/org/ayatana/NotificationItem/murmel';
  const menu = gdbus(['--dest', owner, '--object-path', item, '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu']);
  const menuPath = /'([^']+)'/.exec(menu.stdout)?.[1];
  const got = gdbus(['--dest', owner, '--object-path', menuPath ?? '/', '--method', 'com.canonical.dbusmenu.GetLayout', '0', 'int32 -1', '@as []']);
  const showId = /\((\d+), \{[^}]*'label': <'Show window'>/.exec(got.stdout)?.[1];
  if (!showId) throw new Error(`no "Show window" item (owner ${owner}, menu ${menu.stdout}${menu.stderr}): ${got.stdout}${got.stderr}`);
  // Sent without waiting for the answer, so that the screen is read meanwhile; t0 in µs.
  const click = () => {
    const t0 = nowUs();
    spawn('gdbus', ['call', '--session', '--dest', owner, '--object-path', menuPath, '--method', 'com.canonical.dbusmenu.Event', showId, 'clicked', '<0>', '0'], { env: baseEnv, stdio: 'ignore' });
    return t0;
  };
  // What a desktop's tray does as it opens the menu, before any item can be clicked.
  click.openMenu = () => gdbus(['--dest', owner, '--object-path', menuPath, '--method', 'com.canonical.dbusmenu.AboutToShow', '0']);
  return click;
}
// The app's connection on the bus: the owner of its single-instance name.
function gdbusOwner() {
  const appId = 'io.murmel.Murmel.gbb0a79351c424416adc9b8e6250f6acc';
  return /'([^']+)'/.exec(gdbus(['--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetNameOwner', appId]).stdout)?.[1];
}

function settings(home) {
  const dir = path.join(home, 'murmel');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(
    path.join(dir, 'config.json'),
    JSON.stringify({ whisperPath: '', modelPath: '', hotkey: 'ctrl+alt+space', hotkeyMode: 'toggle', autoPaste: false, keepAudio: false, language: 'en', uiScale: 1 }, null, 2) + '\n',
  );
  return dir;
}

const logText = (dir) => read(path.join(dir, 'murmel.log'));

// One app with its stderr collected.
function launch(home, args = [], env = {}) {
  const app = spawn(binary, args, { env: { ...baseEnv, XDG_DATA_HOME: home, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  app.stderr.on('data', (d) => (err += d));
  const ended = new Promise((r) => app.on('exit', (code, signal) => r({ code, signal })));
  return { app, ended, stderr: () => err };
}
async function until(f, ms = 30000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}
async function quit(l) {
  l.app.kill('SIGTERM');
  const r = await Promise.race([l.ended, sleep(20000).then(() => null)]);
  if (!r) l.app.kill('SIGKILL');
}
// The window's background before the page draws (the host's background colour), and the
// part of the window read from the screen: the title bar's left end, with the brand.
const BACKGROUND = [0x11, 0x13, 0x15];
const BRAND = { x: 0, y: 0, width: 240, height: 44 };
const x11 = await connectX(displayNumber);
// The moment (ms after t0, µs) the screen first shows the page's title bar in the app's window.
async function seenAfter(t0, ms = 30000) {
  const end = Date.now() + ms;
  let win = null;
  for (;;) {
    win ??= await x11.findWindow('murmel');
    const image = win && (await x11.getImage(win, BRAND.x, BRAND.y, BRAND.width, BRAND.height));
    const at = nowUs();
    if (pixelsUnlike(image, BACKGROUND) >= 60) return Number(at - t0) / 1000;
    if (Date.now() > end) throw new Error('timed out waiting for the page on screen');
    await sleep(4);
  }
}

// The host's timing lines from t0 to the first paint, as "step +ms" (the first of each step),
// and the moment the page was seen on screen.
function steps(l, t0, onScreen) {
  const out = [];
  const seen = new Set();
  for (const m of l.stderr().matchAll(/murmel-timing: (.+) (\d+)$/gm)) {
    const at = BigInt(m[2]);
    if (at < t0 || seen.has(m[1])) continue;
    seen.add(m[1]);
    out.push(`${m[1]} +${(Number(at - t0) / 1000).toFixed(0)}`);
    if (m[1] === 'painted') break;
  }
  if (onScreen !== undefined) out.push(`on screen +${onScreen.toFixed(0)}`);
  return out.join(', ');
}

const version = spawnSync('git', ['-C', top, 'log', '-1', '--format=%h'], { encoding: 'utf8' }).stdout.trim();
console.log(`murmel window host benchmark: ${binary} (commit ${version}), ${runs} runs, load ${os.loadavg()[0].toFixed(1)}`);

const col = { base: [], baseCold: [], coldAlone: [], composited: [], compositedCpu: [], coldCpu: [], launch: [], launchRss: [], shown: [], released: [], releasedRss: [], cold: [], warm: [], quick: [], slow: [], show: [] };
for (let run = 1; run <= runs; ++run) {
  // The baseline: the view made at launch.
  {
    const home = path.join(tmp, `base-${run}`);
    const dir = settings(home);
    const l = launch(home, ['--automation']);
    await until(() => logText(dir).includes('tray_ready'), 30000, 'tray_ready');
    await sleep(SETTLE_MS);
    const m = treeMiB(l.app.pid);
    col.base.push(m.mib);
    console.log(`run ${run}: view at launch (baseline): ${m.mib.toFixed(1)} MiB [${m.parts}]`);
    const t0 = trayShow()();
    col.baseCold.push(await seenAfter(t0));
    console.log(`run ${run}: first show with the view made at launch: ${col.baseCold.at(-1).toFixed(0)} ms`);
    await quit(l);
  }
  // The baseline of the drawing: a cold show without the menu, the engine compositing the page
  // on the GPU (without a GPU driver, Mesa's software one), its default.
  {
    const home = path.join(tmp, `composited-${run}`);
    const dir = settings(home);
    const l = launch(home, [], { MURMEL_WEBVIEW_COMPOSITING: '1' });
    await until(() => logText(dir).includes('tray_ready'), 30000, 'tray_ready');
    await sleep(SETTLE_MS);
    const appCpu = cpuMs(l.app.pid);
    const t0 = trayShow()();
    col.composited.push(await seenAfter(t0));
    const cpu = showCpu(l, appCpu);
    col.compositedCpu.push(cpu.ms);
    console.log(`run ${run}: cold show without the menu, composited (baseline), ms after the click: ${steps(l, t0, col.composited.at(-1))}; CPU ms: ${cpu.parts}`);
    await quit(l);
  }
  const home = path.join(tmp, `app-${run}`);
  const dir = settings(home);
  const l = launch(home);
  await until(() => logText(dir).includes('tray_ready'), 30000, 'tray_ready');
  // The app gives back the pages its start-up read a little after it opened (10 s).
  await until(() => /murmel-timing: trimmed/.test(l.stderr()), 60000, 'the trim after launch');
  await sleep(SETTLE_MS);
  let m = treeMiB(l.app.pid);
  col.launch.push(m.mib);
  col.launchRss.push(rssMiB(l.app.pid));
  console.log(`run ${run}: hidden after launch: ${m.mib.toFixed(1)} MiB [${m.parts}], resident ${col.launchRss.at(-1).toFixed(1)} MiB`);
  console.log(`run ${run}: the app's largest mappings after launch (MiB): ${topMappings(l.app.pid)}`);

  // The menu opens, and "Show window" is clicked MENU_MS later (a quick hand).
  const click = trayShow();
  const menuAt = nowUs();
  click.openMenu();
  await sleep(MENU_MS - Number(nowUs() - menuAt) / 1000);
  let t0 = click();
  col.cold.push(await seenAfter(t0));
  const win = await x11.findWindow('murmel');
  console.log(`run ${run}: cold show, ms after the menu opened (the click ${(Number(t0 - menuAt) / 1000).toFixed(0)} ms later): ${steps(l, menuAt, col.cold.at(-1) + Number(t0 - menuAt) / 1000)}`);
  await sleep(1500);
  await x11.closeWindow(win);
  await sleep(500);
  t0 = click();
  col.warm.push(await seenAfter(t0));
  await sleep(500);
  await x11.closeWindow(win);
  await sleep(SETTLE_MS - 1000);
  m = treeMiB(l.app.pid);
  col.shown.push(m.mib);
  console.log(`run ${run}: hidden after show+hide: ${m.mib.toFixed(1)} MiB [${m.parts}]`);
  await until(() => webProcesses(l.app.pid) === 0, RELEASE_MS + 20000, 'the release');
  await sleep(SETTLE_MS);
  m = treeMiB(l.app.pid);
  col.released.push(m.mib);
  col.releasedRss.push(rssMiB(l.app.pid));
  console.log(`run ${run}: hidden after the release: ${m.mib.toFixed(1)} MiB [${m.parts}], resident ${col.releasedRss.at(-1).toFixed(1)} MiB`);
  console.log(`run ${run}: the app's largest mappings after the release (MiB): ${topMappings(l.app.pid)}`);
  // A show with no menu before it (a middle click on the icon, a second launch). The CPU time
  // it costs (the app's from the click, and the engine's new processes') does not depend on
  // how busy the machine is, unlike the wall time.
  const appCpu = cpuMs(l.app.pid);
  t0 = click();
  col.coldAlone.push(await seenAfter(t0));
  const cpu = showCpu(l, appCpu);
  col.coldCpu.push(cpu.ms);
  console.log(`run ${run}: cold show without the menu, ms after the click: ${steps(l, t0, col.coldAlone.at(-1))}; CPU ms: ${cpu.parts}`);
  await x11.closeWindow(win);
  console.log(`run ${run}: show to the page on screen: cold ${col.cold.at(-1).toFixed(0)} ms (without the menu ${col.coldAlone.at(-1).toFixed(0)} ms), warm ${col.warm.at(-1).toFixed(0)} ms`);

  // --toggle: the quick way, and the toolkit's way as the baseline.
  for (const [name, args, step] of [['quick', ['--toggle'], 'toggle'], ['slow', ['--toggle', '--automation'], 'toggle'], ['show', [], 'second-launch']]) {
    const seen = () => l.stderr().match(new RegExp(`murmel-timing: ${step} \\d+`, 'g')) ?? [];
    const before = seen().length;
    const start = nowUs();
    const t = launch(home, args);
    const line = await until(() => seen()[before], 10000, `the ${name} toggle`);
    col[name].push(Number(BigInt(/(\d+)$/.exec(line)[1]) - start) / 1000);
    await t.ended;
  }
  console.log(`run ${run}: --toggle heard after ${col.quick.at(-1).toFixed(0)} ms (toolkit's way ${col.slow.at(-1).toFixed(0)} ms), a plain launch after ${col.show.at(-1).toFixed(0)} ms`);
  await quit(l);
}

const base = median(col.base);
// The memory goal holds while the window has never been shown and again once it has stayed hidden
// for the release period; right after a hide the view is still held on purpose (a second show
// within the period is warm), so that row is a figure without the goal.
const mem = (figure, xs, more = '', goal = { on: 'value', op: '<=', limit: 80 }) =>
  report({ figure, value: median(xs), unit: 'MiB', baseline: base, baselineName: 'view made at launch', goal, note: `median of ${xs.length}, engine server excluded${more}` });
mem('hidden PSS after launch', col.launch, `; resident ${median(col.launchRss).toFixed(1)} MiB (the PSS with nothing else sharing its libraries)`);
mem('hidden PSS after show+hide', col.shown, '; the view is still held until the release period ends, so the 80 MiB goal does not apply here', null);
mem('hidden PSS after the view release', col.released, `; resident ${median(col.releasedRss).toFixed(1)} MiB (the PSS with nothing else sharing its libraries)`);
report({ figure: 'show to the page on screen, cold', value: median(col.cold), unit: 'ms', baseline: median(col.baseCold), baselineName: 'first show, view made at launch', goal: { on: 'value', op: '<=', limit: 500 }, note: `tray menu opened, "Show window" clicked ${MENU_MS} ms later; click to the page's title bar read from the screen, median of ${runs}` });
report({ figure: 'show to the page on screen, cold, no menu before', value: median(col.coldAlone), unit: 'ms', baseline: median(col.composited), baselineName: "the same, engine's GPU compositing", goal: { on: 'value', op: '<=', limit: 500 }, note: `a show with no menu opened before it (middle click, second launch), median of ${runs}` });
report({ figure: 'show to the page on screen, cold, CPU time', value: median(col.coldCpu), unit: 'ms', baseline: median(col.compositedCpu), baselineName: "the same, engine's GPU compositing", note: `the show without the menu: the app's CPU from the click to the page on screen plus the web engine's new processes', median of ${runs}; the part of the wall time that a busier machine does not stretch` });
report({ figure: 'show to the page on screen, warm', value: median(col.warm), unit: 'ms', baseline: median(col.baseCold), baselineName: 'first show, view made at launch', goal: { on: 'value', op: '<=', limit: 500 }, note: `median of ${runs}` });
report({ figure: 'a plain second launch reaches the running instance', value: median(col.show), unit: 'ms', baseline: median(col.slow), baselineName: "toolkit's single-instance way", goal: { on: 'value', op: '<=', limit: 50 }, note: `\`murmel\` (the application menu) asking for the window: spawn to the instance's log line, median of ${runs}` });
report({ figure: '--toggle reaches the running instance', value: median(col.quick), unit: 'ms', baseline: median(col.slow), baselineName: "toolkit's single-instance way", goal: { on: 'value', op: '<=', limit: 50 }, note: `spawn to the instance's log line, median of ${runs}` });
console.log(`medians: baseline ${base.toFixed(1)} MiB; launch ${median(col.launch).toFixed(1)}, show+hide ${median(col.shown).toFixed(1)}, released ${median(col.released).toFixed(1)} MiB; on screen cold ${median(col.cold).toFixed(0)} ms (no menu ${median(col.coldAlone).toFixed(0)} ms, CPU ${median(col.coldCpu).toFixed(0)} ms; composited ${median(col.composited).toFixed(0)} ms, CPU ${median(col.compositedCpu).toFixed(0)} ms), warm ${median(col.warm).toFixed(0)} ms; toggle ${median(col.quick).toFixed(0)} ms (toolkit ${median(col.slow).toFixed(0)} ms)`);
process.exit(0);
