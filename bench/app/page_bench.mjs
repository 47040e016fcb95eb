#!/usr/bin/env node
// The page shell's costs, next to the app's other start-up figures.
//
//   node bench/app/page_bench.mjs [path/to/murmel] [runs]
//
// Figures (no assertions; goals in brackets):
// - page bundle, gzip [shell <= 150 KB]: what the page loads before its first paint (the
//   start-up script and the stylesheet) embedded in this binary's build folder, compressed as a
//   server would (gzip level 9). The chunks of the views loaded on first use are listed beside it.
// - launch to the shell painted [<= 500 ms]: WebKitWebDriver launches the app; from the session
//   request to the first frame after the sidebar's navigation exists, the window shown as soon
//   as the page answers. Includes the driver's own overhead.
// - PSS with the window hidden, against the window host alone with its tiny test page, in the
//   same run (a figure only: the hidden-memory goal is held by host_view_bench's "hidden PSS"
//   rows, measured with the web view made on first show and released after a hidden while).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

import { descendants, pssKiB, sleep, startDesktop, startWebDriver } from '../support/desktop.mjs';
import { quick, report } from '../support/report.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, '../..');
const binary = path.resolve(process.argv[2] ?? path.join(top, 'build/dev/murmel'));
const runs = Number(process.argv[3] ?? (quick() ? 1 : 5));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};

if (!fs.existsSync(binary)) {
  console.error(`page_bench: ${binary} not found (build the murmel target first)`);
  process.exit(2);
}

// ---- bundle size ----
const dist = path.join(path.dirname(binary), 'src/host/page/assets');
const gz = (file) => zlib.gzipSync(fs.readFileSync(file), { level: 9 }).length / 1024;
if (fs.existsSync(path.join(dist, 'index.js'))) {
  const js = gz(path.join(dist, 'index.js'));
  const css = gz(path.join(dist, 'index.css'));
  const late = fs
    .readdirSync(dist)
    .filter((f) => f.endsWith('.js') && f !== 'index.js')
    .map((f) => ({ f, kb: gz(path.join(dist, f)) }));
  const lateKb = late.reduce((s, c) => s + c.kb, 0);
  const lateText = late.map((c) => `${c.f} ${c.kb.toFixed(1)}`).join(', ');
  console.log(`page bundle, gzip: script ${js.toFixed(1)} KB, stylesheet ${css.toFixed(1)} KB, together ${(js + css).toFixed(1)} KB   [goal <= 150 KB]`);
  console.log(`  loaded on first use, gzip: ${lateKb.toFixed(1)} KB (${lateText || 'none'}); everything ${(js + css + lateKb).toFixed(1)} KB`);
  report({ figure: 'page bundle at start (script + stylesheet), gzip', value: js + css, unit: 'KB', goal: { on: 'value', op: '<=', limit: 150 }, note: `script ${js.toFixed(1)} KB, stylesheet ${css.toFixed(1)} KB; ${lateKb.toFixed(1)} KB more in chunks loaded on first use` });
} else {
  console.log(`(page bundle: ${dist} not found)`);
}

// ---- a private display and bus ----
const desk = await startDesktop('murmel-page-bench-');
const home = path.join(desk.tmp, 'data');
fs.mkdirSync(path.join(home, 'murmel'), { recursive: true });
// The user's own cache folder stays, as before: the app finds the engine there.
const env = { ...desk.env, XDG_DATA_HOME: home };
if (process.env.XDG_CACHE_HOME === undefined) delete env.XDG_CACHE_HOME;
else env.XDG_CACHE_HOME = process.env.XDG_CACHE_HOME;

// ---- PSS, window hidden ----
async function hiddenPss(program, extraEnv) {
  const child = spawn(program, [], { env: { ...env, ...extraEnv }, stdio: 'ignore' });
  await sleep(6000); // the page loads and the process settles; the window stays hidden
  const kib = [child.pid, ...descendants(child.pid)].reduce((s, p) => s + pssKiB(p), 0);
  child.kill('SIGTERM');
  await Promise.race([new Promise((r) => child.on('exit', r)), sleep(15000)]);
  child.kill('SIGKILL');
  await sleep(300);
  return kib / 1024;
}
const demo = path.join(path.dirname(binary), 'tests/host/murmel-host-demo');
if (fs.existsSync(demo)) {
  const app = await hiddenPss(binary, {});
  const host = await hiddenPss(demo, { MURMEL_DEMO_PAGE: 'test', XDG_DATA_HOME: path.join(desk.tmp, 'demo') });
  console.log(`PSS, window hidden: app ${app.toFixed(1)} MiB, window host alone with its test page ${host.toFixed(1)} MiB, ratio ${(app / host).toFixed(2)}   [goal: see host_view_bench's hidden PSS]`);
  report({ figure: 'PSS window hidden, app with the shell vs host alone', value: app, unit: 'MiB', baseline: host, baselineName: 'window host + test page', note: "no goal here: host_view_bench's hidden PSS rows hold it" });
}

// ---- launch to the shell painted ----
let webdriver = null;
try {
  webdriver = createRequire(path.join(top, 'tests/e2e/package.json'))('selenium-webdriver');
} catch {
  console.log('(shell painted: selenium-webdriver not installed; run npm ci in tests/e2e)');
}
if (webdriver) {
  const port = await startWebDriver(desk, env);
  const painted = [];
  for (let i = 0; i < runs; i++) {
    const caps = new webdriver.Capabilities();
    caps.set('browserName', 'murmel');
    caps.set('webkitgtk:browserOptions', { binary, args: ['--automation'] });
    const t0 = performance.now();
    const driver = await new webdriver.Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build();
    await driver.manage().setTimeouts({ script: 30000 });
    await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const show = () => window.murmel ? window.murmel.call('host:WindowShow').then(wait, () => setTimeout(show, 5)) : setTimeout(show, 5);
       const wait = () => document.querySelector('nav[aria-label="Main navigation"]')
         ? requestAnimationFrame(() => requestAnimationFrame(() => done(true)))
         : setTimeout(wait, 5);
       show();`,
    );
    painted.push(performance.now() - t0);
    await driver.quit();
    await sleep(300);
  }
  console.log(`launch to the shell painted (via WebDriver): median ${median(painted).toFixed(0)} ms of ${runs} [${painted.map((x) => x.toFixed(0)).join(', ')}]   [goal <= 500 ms]`);
  report({ figure: 'launch to the shell painted (via WebDriver)', value: median(painted), unit: 'ms', goal: { on: 'value', op: '<=', limit: 500 }, note: `median of ${runs}; includes the driver` });
}
process.exit(0);
