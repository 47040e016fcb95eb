#!/usr/bin/env node
// The History view over a large history, in the real app driven through WebKitWebDriver.
//
//   node bench/app/history_bench.mjs [path/to/murmel] [runs]
//
// The histories are written by murmel-history-fill (the store's own schema) next to the binary
// (built here when missing). Times are taken inside the page (performance.now()), so the
// driver's own overhead is not in them.
//
// "Painted" is the end of the first frame whose rendering shows the change with its content:
// a task posted from that frame's animation-frame callback runs after the frame's style,
// layout and paint. Cards are content-visibility: auto, and WebKit lays out a card that has
// just been added to the page as an empty box of its intrinsic size in its first frame and
// decides only then whether it is near the visible area; so for cards the frame counted is the
// first one in which the first card's content is no longer skipped (checkVisibility), which is
// when the user sees text.
//
// Figures (goals in brackets):
// - search, last keystroke -> result list painted, 100,000 rows [<= 300 ms, including the
//   250 ms wait after the last letter]: the result list is the answer's first screen of cards
//   (or its state block), which is what the user looks at; the view adds the cards below the
//   window after it. Against the same search over 1,000 rows. A second row gives the time to
//   every card of the answer in place (the list no longer busy). Two queries: one that matches
//   every 37th row ("harbour lights"), and one that matches nothing, so the store reads the
//   whole table. The steps of the search (the wait, the round trip to the native side, the
//   answer into the page, the frame that shows it) are printed too.
// - open History with 200 cards, 100,000 rows [<= 100 ms]: from the history answer to the
//   first screen of cards painted (the view draws the rest of the answer after it), and to all
//   200 cards in place. The baseline is the same 200 texts put into the page as a plain list of
//   blocks and painted, measured right after each opening (what this machine's web view needs
//   for that much text just then). The view asks 250 ms after it opens, so the click to the
//   painted cards is printed too, and the same opening over an empty history (the view's fixed
//   cost).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { sleep, startDesktop, startWebDriver } from '../support/desktop.mjs';
import { quick, report } from '../support/report.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, '../..');
const binary = path.resolve(process.argv[2] ?? path.join(top, 'build/dev/murmel'));
const runs = Number(process.argv[3] ?? (quick() ? 2 : 7));
const bigRows = 100000;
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
const desk = await startDesktop('murmel-history-bench-');
const home = path.join(desk.tmp, 'data');
const dataDir = path.join(home, 'murmel');
const port = await startWebDriver(desk, { ...desk.env, XDG_DATA_HOME: home });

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
       const sent = performance.now();
       return answer.then((reply) => { window.__answers.push({ query: msg.args[0], sent, at: performance.now() }); return reply; });
     };
     // Calls back with the time at the end of the first frame for which ready() holds when it
     // starts: a message posted from the animation-frame callback is handled after the frame's
     // rendering (style, layout, paint).
     window.__paintedAfter = (ready, then) => {
       const frame = () => requestAnimationFrame(() => {
         if (!ready()) return frame();
         const channel = new MessageChannel();
         channel.port1.onmessage = () => then(performance.now());
         channel.port2.postMessage(0);
       });
       frame();
     };
     // Whether the list shows its content: no card, or the first card's content laid out (not
     // skipped by content-visibility).
     window.__listShown = () => {
       const card = document.querySelector('.history-list .history-card');
       return !card || card.firstElementChild.checkVisibility({ contentVisibilityAuto: true });
     };
     const ready = () => document.querySelector('nav[aria-label="Main navigation"]') ? done() : setTimeout(ready, 20);
     ready();`,
  );
  return driver;
}

// Clicks the sidebar's History button and resolves, inside the page, once the list has settled
// with `cards` cards: {click, answer, first, all, plain}. first: the first frame after the
// first cards were in the page; all: the first frame after all of them were; plain: the same
// texts as a plain list of blocks, from their insertion to the first frame after it.
const openHistory = (driver, cards) =>
  driver.executeAsyncScript(
    `const [cards, done] = [arguments[0], arguments[arguments.length - 1]];
     const before = window.__answers.length;
     const button = [...document.querySelectorAll('nav[aria-label="Main navigation"] button')].find((b) => b.textContent.trim() === 'History' || b.getAttribute('aria-label') === 'History');
     const t = {};
     const count = () => document.querySelectorAll('.history-card').length;
     const settled = () => {
       const list = document.querySelector('.history-list');
       return list && list.getAttribute('aria-busy') === 'false' && window.__answers.length > before;
     };
     const plainList = () => {
       const texts = [...document.querySelectorAll('.history-text-body')].map((e) => e.textContent);
       const start = performance.now();
       const box = document.createElement('div');
       for (const text of texts) {
         const block = document.createElement('div');
         block.style.cssText = 'padding: 17px 18px; margin-bottom: 8px; border: 1px solid; font-size: 15px; line-height: 1.5';
         block.textContent = text;
         box.appendChild(block);
       }
       document.querySelector('.history-list').before(box);
       window.__paintedAfter(() => true, (at) => {
         t.plain = at - start;
         box.remove();
         done({ ...t, answer: window.__answers.at(-1).at });
       });
     };
     const watch = new MutationObserver(() => {
       // The list stays busy until every card is in; the first ones come before that.
       if (t.firstSeen === undefined && count() > 0 && window.__answers.length > before) {
         t.firstSeen = performance.now();
         window.__paintedAfter(window.__listShown, (at) => (t.first = at));
       }
       if (t.allSeen === undefined && count() === cards && settled()) {
         t.allSeen = performance.now();
         watch.disconnect();
         window.__paintedAfter(() => t.first !== undefined || cards === 0, (at) => {
           t.all = at;
           t.first ??= t.all;
           if (cards > 0) setTimeout(plainList, 100);
           else done({ ...t, answer: window.__answers.at(-1).at });
         });
       }
     });
     watch.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['aria-busy'] });
     t.click = performance.now();
     button.click();`,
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
// measures, inside the page, from the last input event to the answer to the final query
// painted: {first} its first screen of cards (or its state block), {all} every card of it in
// place; {steps} the parts of {first}.
async function search(driver, query) {
  await driver.executeScript(
    `const field = document.querySelector('input[aria-label="Search transcripts"]');
     window.__lastInput = 0;
     window.__settled = null;
     window.__shown = null;
     window.__dom = null;
     window.__settling = null;
     // Only events that change the text count as keystrokes: an input event that leaves it as
     // it was (seen now and then from the driver's key sequence) starts no search.
     let text = field.value;
     field.oninput = () => {
       if (field.value === text) return;
       text = field.value;
       window.__lastInput = performance.now();
       window.__settled = null;
       window.__shown = null;
       window.__dom = null;
     };
     const list = document.querySelector('.history-list');
     window.__observer?.disconnect();
     window.__observer = new MutationObserver(() => {
       if (window.__lastInput === 0) return;
       const last = window.__answers.at(-1);
       if (last?.query !== field.value || last.at < window.__lastInput) return; // an earlier letter's answer
       const input = window.__lastInput;
       if (window.__dom === null && !list.querySelector('.skeleton-cards')) {
         window.__dom = performance.now();
         window.__paintedAfter(window.__listShown, (at) => { if (window.__lastInput === input) window.__shown = at; });
       }
       if (list.getAttribute('aria-busy') !== 'false' || window.__settling === input) return;
       window.__settling = input;
       window.__paintedAfter(window.__listShown, (at) => { if (window.__lastInput === input) window.__settled = at; });
     });
     window.__observer.observe(list, { attributes: true, attributeFilter: ['aria-busy'], childList: true });`,
  );
  const field = await driver.findElement(webdriver.By.css('input[aria-label="Search transcripts"]'));
  await field.sendKeys(query);
  const r = await driver.executeAsyncScript(
    `const [query, done] = [arguments[0], arguments[arguments.length - 1]];
     const wait = () => {
       const field = document.querySelector('input[aria-label="Search transcripts"]');
       const last = window.__answers.at(-1);
       if (field.value === query && window.__settled !== null && last && last.query === query && last.at > window.__lastInput)
         return done({ lastInput: window.__lastInput, painted: window.__settled, shown: window.__shown, sent: last.sent, at: last.at, dom: window.__dom });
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
  const steps = { wait: r.sent - r.lastInput, 'native side': r.at - r.sent, 'into the page': r.dom - r.at, 'frame': r.shown - r.dom };
  return { all: r.painted - r.lastInput, first: r.shown - r.lastInput, steps };
}

async function measure(rows) {
  const driver = await session(rows);
  try {
    const cards = Math.min(rows, 200);
    const open = { first: [], all: [], click: [], plain: [] };
    for (let i = 0; i < runs; i++) {
      const r = await openHistory(driver, cards);
      open.first.push(r.first - r.answer);
      open.all.push(r.all - r.answer);
      open.click.push(r.first - r.click);
      if (r.plain !== undefined) open.plain.push(r.plain);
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
  const all = (m) => m.searches[query].map((r) => r.all);
  const first = (m) => m.searches[query].map((r) => r.first);
  console.log(`search "${query}", last keystroke -> result list (first screen of the answer) painted: ${bigRows} rows ${fmt(first(big))}; 1,000 rows ${fmt(first(small))}   [goal <= 300 ms incl. the 250 ms wait]`);
  console.log(`search "${query}", last keystroke -> every card of the answer in place: ${bigRows} rows ${fmt(all(big))}; 1,000 rows ${fmt(all(small))}`);
  for (const [name, m] of [[bigRows, big], [1000, small]]) {
    const runsOf = m.searches[query];
    const parts = Object.keys(runsOf[0].steps).map((k) => `${k} ${median(runsOf.map((r) => r.steps[k])).toFixed(0)}`);
    console.log(`  steps to the result list painted, ${name} rows (medians, ms): ${parts.join(', ')}`);
  }
  report({
    figure: `History search "${query}", last keystroke to result list painted, ${bigRows} rows`,
    value: median(first(big)),
    unit: 'ms',
    baseline: median(first(small)),
    baselineName: 'same search, 1,000 rows',
    goal: { on: 'value', op: '<=', limit: 300 },
    note: `${note}; the answer's first screen of cards (or its state block); includes the 250 ms wait; median of ${runs}`,
  });
  report({
    figure: `History search "${query}", last keystroke to every card of the answer in place, ${bigRows} rows`,
    value: median(all(big)),
    unit: 'ms',
    baseline: median(all(small)),
    baselineName: 'same search, 1,000 rows',
    note: `${note}; the cards below the window are added after the first screen; includes the 250 ms wait; median of ${runs}`,
  });
}

const firstV = median(big.open.first);
const allV = median(big.open.all);
const plainB = median(big.open.plain);
console.log(`open History, answer -> first screen of cards painted: ${fmt(big.open.first)}   [goal <= 100 ms]`);
console.log(`open History, answer -> all 200 cards painted: ${fmt(big.open.all)}`);
console.log(`baseline, the same 200 texts as a plain list, inserted -> painted: ${fmt(big.open.plain)}`);
console.log(`open History, click -> first cards painted (the view asks 250 ms after opening): ${fmt(big.open.click)}; empty history, click -> state block painted ${fmt(empty.open.click)}`);
report({
  figure: `History opened, answer to the first screen of its 200 cards painted, ${bigRows} rows`,
  value: firstV,
  unit: 'ms',
  baseline: plainB,
  baselineName: 'same 200 texts as a plain list',
  goal: { on: 'value', op: '<=', limit: 100 },
  note: `all 200 cards painted ${allV.toFixed(0)} ms; click to painted ${median(big.open.click).toFixed(0)} ms incl. the 250 ms wait; median of ${runs}`,
});
report({
  figure: `History opened, answer to all 200 cards painted, ${bigRows} rows`,
  value: allV,
  unit: 'ms',
  baseline: plainB,
  baselineName: 'same 200 texts as a plain list',
  note: `the cards after the first screen are drawn in an interruptible render; median of ${runs}`,
});
process.exit(0);
