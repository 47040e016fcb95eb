#!/usr/bin/env node
// The History view over a large history, in the real app driven through WebKitWebDriver.
//
//   node bench/app/history_bench.mjs [path/to/murmel] [runs]
//
// The histories are written by murmel-history-fill (the store's own schema) next to the binary
// (built here when missing). Times are taken inside the page (performance.now()), so the
// driver's own overhead is not in them. Figures (goals in brackets):
// - search, last keystroke -> result list painted, 100,000 rows [<= 300 ms, including the
//   250 ms wait after the last letter], against the same search over 1,000 rows; a query that
//   matches every 37th row ("harbour lights"), and one that matches nothing, so the store
//   reads the whole table.
// - open History -> 200 cards painted, 100,000 rows [<= 100 ms], from the history answer to the
//   first frame after the cards; against the same over an empty history (the view's fixed
//   cost). The view asks 250 ms after it opens, so the click to the painted cards is printed
//   too.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { quick, report } from '../support/report.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, '../..');
const binary = path.resolve(process.argv[2] ?? path.join(top, 'build/dev/murmel'));
const runs = Number(process.argv[3] ?? (quick() ? 2 : 7));
const bigRows = 100000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};

if (!fs.existsSync(binary)) {
  console.error(`history_bench: ${binary} not found (build the murmel target first)`);
  process.exit(2);
}
let webdriver;
try {
  webdriver = createRequire(path.join(top, 'tests/e2e/package.json'))('selenium-webdriver');
} catch {
  console.error('history_bench: selenium-webdriver is not installed (npm ci in tests/e2e)');
  process.exit(2);
}
const buildDir = path.dirname(binary);
const fill = path.join(buildDir, 'tests/e2e/murmel-history-fill');
if (!fs.existsSync(fill)) {
  execFileSync('cmake', ['--build', buildDir, '--target', 'murmel-history-fill'], { stdio: 'inherit' });
}

// ---- a private display, bus and data folder ----
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'murmel-history-bench-'));
const children = [];
process.on('exit', () => {
  for (const c of children.reverse()) c.kill('SIGTERM');
  fs.rmSync(tmp, { recursive: true, force: true });
});
process.on('SIGINT', () => process.exit(130));

function firstLine(stream) {
  return new Promise((resolve) => {
    let buf = '';
    stream.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(buf.slice(0, nl).trim());
    });
  });
}
async function freePort() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
  stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
});
children.push(xvfb);
const display = `:${await firstLine(xvfb.stdio[3])}`;
const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1', `--address=unix:dir=${tmp}`], {
  stdio: ['ignore', 'pipe', 'ignore'],
});
children.push(bus);
const busAddress = await firstLine(bus.stdout);
const runtime = path.join(tmp, 'runtime');
fs.mkdirSync(runtime, { mode: 0o700 });
const home = path.join(tmp, 'data');
const dataDir = path.join(home, 'murmel');
const env = {
  ...process.env,
  DISPLAY: display,
  DBUS_SESSION_BUS_ADDRESS: busAddress,
  XDG_RUNTIME_DIR: runtime,
  XDG_DATA_HOME: home,
  XDG_CONFIG_HOME: path.join(tmp, 'config'),
  XDG_CACHE_HOME: path.join(tmp, 'cache'),
  NO_AT_BRIDGE: '1',
};

const port = await freePort();
const wd = spawn('WebKitWebDriver', ['--host=127.0.0.1', `--port=${port}`], { env, stdio: 'ignore' });
children.push(wd);
for (let i = 0; i < 100; i++) {
  if ((await fetch(`http://127.0.0.1:${port}/status`).catch(() => null))?.ok) break;
  await sleep(100);
}

// One app session over a fresh history of `rows` rows, the window shown at 1100x760 on the
// Record view, every history answer time-stamped as it reaches the page.
async function session(rows) {
  fs.rmSync(dataDir, { recursive: true, force: true });
  execFileSync(fill, [dataDir, String(rows)]);
  const caps = new webdriver.Capabilities();
  caps.set('browserName', 'murmel');
  caps.set('webkitgtk:browserOptions', { binary, args: ['--automation'] });
  const driver = await new webdriver.Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build();
  await driver.manage().setTimeouts({ script: 60000 });
  await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const show = () => window.murmel ? window.murmel.call('host:WindowShow').then(() => done(), () => setTimeout(show, 20)) : setTimeout(show, 20);
     show();`,
  );
  await driver.manage().window().setRect({ width: 1100, height: 760 });
  await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const port = window.webkit.messageHandlers.murmel;
     const real = port.postMessage.bind(port);
     window.__answers = [];
     port.postMessage = (text) => {
       const msg = JSON.parse(text);
       const answer = real(text);
       if (msg.method !== 'GetHistory' || msg.args[1] !== 200) return answer;
       return answer.then((reply) => { window.__answers.push({ query: msg.args[0], at: performance.now() }); return reply; });
     };
     const ready = () => document.querySelector('nav[aria-label="Main navigation"]') ? done() : setTimeout(ready, 20);
     ready();`,
  );
  return driver;
}

// Clicks a view's sidebar button and resolves, inside the page, once the History list has
// settled with `cards` cards and a frame has been painted after it: {click, answer, painted}.
const openHistory = (driver, cards) =>
  driver.executeAsyncScript(
    `const [cards, done] = [arguments[0], arguments[arguments.length - 1]];
     const before = window.__answers.length;
     const button = [...document.querySelectorAll('nav[aria-label="Main navigation"] button')].find((b) => b.textContent.trim() === 'History' || b.getAttribute('aria-label') === 'History');
     const click = performance.now();
     button.click();
     const wait = () => {
       const list = document.querySelector('.history-list');
       const settled = list && list.getAttribute('aria-busy') === 'false' && window.__answers.length > before &&
         document.querySelectorAll('.history-card').length === cards;
       if (!settled) return requestAnimationFrame(wait);
       requestAnimationFrame(() => done({ click, answer: window.__answers.at(-1).at, painted: performance.now() }));
     };
     requestAnimationFrame(wait);`,
    cards,
  );

const leaveHistory = (driver) =>
  driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     [...document.querySelectorAll('nav[aria-label="Main navigation"] button')].find((b) => b.textContent.trim() === 'Record' || b.getAttribute('aria-label') === 'Record').click();
     const wait = () => document.querySelector('.history-list') ? requestAnimationFrame(wait) : done();
     requestAnimationFrame(wait);`,
  );

// Types the query into the History search field through the driver (real key events) and
// measures, inside the page, from the last input event to the first frame painted after the
// answer to the final query has been shown.
async function search(driver, query) {
  await driver.executeScript(
    `const field = document.querySelector('input[aria-label="Search transcripts"]');
     window.__lastInput = 0;
     window.__settled = null;
     field.oninput = () => { window.__lastInput = performance.now(); window.__settled = null; };
     const list = document.querySelector('.history-list');
     window.__observer?.disconnect();
     window.__observer = new MutationObserver(() => {
       if (list.getAttribute('aria-busy') !== 'false' || window.__lastInput === 0) return;
       if (window.__answers.at(-1)?.query !== field.value) return; // an earlier letter's answer
       requestAnimationFrame(() => requestAnimationFrame(() => { window.__settled ??= performance.now(); }));
     });
     window.__observer.observe(list, { attributes: true, attributeFilter: ['aria-busy'] });`,
  );
  const field = await driver.findElement(webdriver.By.css('input[aria-label="Search transcripts"]'));
  await field.sendKeys(query);
  const r = await driver.executeAsyncScript(
    `const [query, done] = [arguments[0], arguments[arguments.length - 1]];
     const wait = () => {
       const field = document.querySelector('input[aria-label="Search transcripts"]');
       const last = window.__answers.at(-1);
       if (field.value === query && window.__settled !== null && last && last.query === query && last.at > window.__lastInput)
         return done({ lastInput: window.__lastInput, painted: window.__settled });
       setTimeout(wait, 20);
     };
     wait();`,
    query,
  );
  // Back to the empty query, settled, for the next run.
  await field.sendKeys(...Array(query.length).fill(webdriver.Key.BACK_SPACE));
  await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const wait = () => document.querySelector('.history-list').getAttribute('aria-busy') === 'false' &&
       document.querySelector('input[aria-label="Search transcripts"]').value === '' ? done() : setTimeout(wait, 20);
     setTimeout(wait, 300);`,
  );
  return r.painted - r.lastInput;
}

async function measure(rows) {
  const driver = await session(rows);
  try {
    const cards = Math.min(rows, 200);
    const open = { answerToPainted: [], clickToPainted: [] };
    for (let i = 0; i < runs; i++) {
      const r = await openHistory(driver, cards);
      open.answerToPainted.push(r.painted - r.answer);
      open.clickToPainted.push(r.painted - r.click);
      await leaveHistory(driver);
      await sleep(200);
    }
    await openHistory(driver, cards);
    const searches = {};
    for (const query of ['harbour lights', 'zebra crossing']) {
      searches[query] = [];
      for (let i = 0; i < runs; i++) searches[query].push(await search(driver, query));
    }
    return { open, searches };
  } finally {
    await driver.quit();
    await sleep(300);
  }
}

const fmt = (xs) => `median ${median(xs).toFixed(0)} ms of ${xs.length} [${xs.map((x) => x.toFixed(0)).join(', ')}]`;

const big = await measure(bigRows);
const small = await measure(1000);
const empty = await measure(0);

for (const [query, note] of [
  ['harbour lights', 'every 37th row matches'],
  ['zebra crossing', 'nothing matches: the whole table is read'],
]) {
  const v = median(big.searches[query]);
  const b = median(small.searches[query]);
  console.log(`search "${query}", last keystroke -> list painted: ${bigRows} rows ${fmt(big.searches[query])}; 1,000 rows ${fmt(small.searches[query])}   [goal <= 300 ms incl. the 250 ms wait]`);
  report({
    figure: `History search "${query}", last keystroke to list painted, ${bigRows} rows`,
    value: v,
    unit: 'ms',
    baseline: b,
    baselineName: 'same search, 1,000 rows',
    goal: { on: 'value', op: '<=', limit: 300 },
    note: `${note}; includes the 250 ms wait; median of ${runs}`,
  });
}

const openV = median(big.open.answerToPainted);
const openB = median(empty.open.answerToPainted);
console.log(`open History, answer -> 200 cards painted: ${fmt(big.open.answerToPainted)}; empty history ${fmt(empty.open.answerToPainted)}   [goal <= 100 ms]`);
console.log(`open History, click -> 200 cards painted (the view asks 250 ms after opening): ${fmt(big.open.clickToPainted)}; empty history ${fmt(empty.open.clickToPainted)}`);
report({
  figure: `History opened, answer to 200 cards painted, ${bigRows} rows`,
  value: openV,
  unit: 'ms',
  baseline: openB,
  baselineName: 'same, empty history',
  goal: { on: 'value', op: '<=', limit: 100 },
  note: `click to painted ${median(big.open.clickToPainted).toFixed(0)} ms incl. the 250 ms wait; median of ${runs}`,
});
process.exit(0);
