// Helpers for the view suites (record, models): the window shown at a given size, views by
// their sidebar button, screenshots under build/screenshots, axe-core findings, and a recorder
// of what the page showed (texts seen over time, read back later).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { By, until } from 'selenium-webdriver';

import { dataDir, eventually, settings, sleep, writeSettings } from './app_helpers.mjs';
import { bridgeCall, startApp, takeScreenshot } from './driver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const shotsDir = path.resolve(here, '../../build/screenshots');

let axeSource = null;
try {
  axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
} catch {
  axeSource = null; // checked by axeFindings
}

// An axe-core run over a long page (200 history cards) takes seconds on a quiet machine and well
// over the sessions' usual script limit on a loaded one: it gets a limit of its own.
export const AXE_TIMEOUT_MS = 240000;

// Runs f with the session's script limit raised to ms, then puts the old limit back.
export async function withScriptTimeout(driver, ms, f) {
  const { script } = await driver.manage().getTimeouts();
  await driver.manage().setTimeouts({ script: Math.max(ms, script ?? 0) });
  try {
    return await f();
  } finally {
    await driver.manage().setTimeouts({ script });
  }
}

// Clicks the element once it takes clicks: under load the page may still be laying out or
// moving it (a sidebar strip's transition, a resize) or a toast may still lie over it when it is
// first found, and WebDriver then refuses the click as not interactable or hitting another
// element. target: a locator, or a function giving the element (found again at each try).
const NOT_YET_CLICKABLE = [
  'ElementNotInteractableError',
  'ElementClickInterceptedError',
  'StaleElementReferenceError',
  'NoSuchElementError',
];
export async function clickWhenReady(driver, target, { timeout = 20000 } = {}) {
  const find = typeof target === 'function' ? target : () => driver.findElement(target);
  let last;
  await eventually(
    async () => {
      try {
        await (await find()).click();
        return true;
      } catch (e) {
        if (!NOT_YET_CLICKABLE.includes(e?.name)) throw e;
        last = e;
        return false;
      }
    },
    { timeout, describe: () => `to click ${target} (${last?.name}: ${last?.message})` },
  );
}

export function pageTools(getDriver) {
  const d = () => getDriver();
  const js = (script, ...args) => d().executeScript(script, ...args);

  return {
    js,
    async show() {
      await eventually(async () => (await bridgeCall(d(), 'host:WindowShow')).ok, {
        describe: () => 'for the window to show',
      });
    },
    // Sets the window's size and waits until the page has it, then settle ms more for the
    // layout and the sidebar strip's transition that follow.
    async resize(width, height, { settle = 300 } = {}) {
      await d().manage().window().setRect({ width, height });
      await eventually(
        async () => {
          const [w, h] = await js('return [window.innerWidth, window.innerHeight]');
          return w === width && h === height;
        },
        { describe: () => `for a ${width}x${height} window` },
      );
      await sleep(settle);
    },
    async showView(label) {
      const nav = '//nav[@aria-label="Main navigation"]';
      await clickWhenReady(d(), By.xpath(`${nav}//button[normalize-space()="${label}" or @aria-label="${label}"]`));
      await d().wait(until.elementLocated(By.xpath(`//h1[normalize-space()="${label}"]`)), 20000);
    },
    async theme(name) {
      await js(
        `document.documentElement.classList.toggle('dark', arguments[0] === 'dark');
         document.documentElement.classList.toggle('light', arguments[0] === 'light');`,
        name,
      );
    },
    async screenshot(name) {
      fs.mkdirSync(shotsDir, { recursive: true });
      await sleep(250);
      fs.writeFileSync(path.join(shotsDir, `${name}.png`), Buffer.from(await takeScreenshot(d()), 'base64'));
    },
    // No serious or critical axe-core finding in the page as it is now.
    // Only the parts this suite owns are judged: the content area and the capture bar.
    async axe(what, include = ['.content', '.capture-bar']) {
      assert.ok(axeSource, 'axe-core is not installed in tests/e2e (npm ci)');
      await js(`if (!window.axe) { ${axeSource} }`);
      const found = await withScriptTimeout(d(), AXE_TIMEOUT_MS, () =>
        d().executeAsyncScript(
          `const done = arguments[arguments.length - 1];
           // Judged as it rests: an element still fading or zooming in (a dialog opening) has
           // its colours part way, which reads as too little contrast. Endless ones never rest.
           const ending = document.getAnimations().filter((a) => {
             const t = a.effect && a.effect.getComputedTiming();
             return t && Number.isFinite(t.endTime);
           });
           Promise.all(ending.map((a) => a.finished.catch(() => null))).then(() =>
             axe.run({ include: arguments[0].map((s) => [s]) }, { resultTypes: ['violations'] })).then(
             (r) => done(r.violations.map((v) => ({ id: v.id, impact: v.impact,
               nodes: v.nodes.map((n) => n.target.join(' ')) }))),
             (e) => done([{ id: 'axe failed', impact: 'critical', nodes: [String(e)] }]));`,
          include,
        ),
      );
      const bad = found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
      assert.deepEqual(bad, [], `${what}: ${JSON.stringify(bad, null, 1)}`);
    },
    // Starts noting every text the element under the selector shows (checked each frame), or
    // with { dom: true } every text the page put there, painted or not (checked at each change
    // of the document: for states that may last less than a frame).
    async watchText(name, selector, { dom = false } = {}) {
      await js(
        `window.__seen ??= {};
         const seen = (window.__seen[arguments[0]] = []);
         const note = () => {
           const el = document.querySelector(arguments[1]);
           const t = el ? el.textContent : null;
           if (seen.at(-1) !== t) seen.push(t);
         };
         note();
         if (arguments[2]) {
           new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
         } else {
           const tick = () => {
             note();
             window.__seenTimer = requestAnimationFrame(tick);
           };
           tick();
         }`,
        name,
        selector,
        dom,
      );
    },
    seen: (name) => js('return (window.__seen?.[arguments[0]] ?? []).slice()', name),
    text: (selector) => js('const el = document.querySelector(arguments[0]); return el ? el.textContent : null', selector),
  };
}

// A suite's fresh app: a new data folder holding config (and whatever prepare(dir) adds), the
// app started through WebDriver with args and this script limit, and its start-up finished (the
// controller is published once guarded calls answer). Returns the session.
export async function startFreshApp({ config = settings(), args = [], script = 30000, prepare } = {}) {
  const dir = dataDir();
  fs.rmSync(dir, { recursive: true, force: true });
  writeSettings(dir, config);
  await prepare?.(dir);
  const driver = await startApp(process.env.MURMEL_APP, { args });
  await driver.manage().setTimeouts({ script });
  await eventually(async () => (await bridgeCall(driver, 'GetConfig')).ok, {
    timeout: 20000,
    describe: () => 'for start-up to finish',
  });
  return driver;
}

// The same with its window shown at 1100x760. With shellReady it also waits until the page shows
// the configured hotkey's keycaps: the page has its settings.
export async function startShownApp({ shellReady = true, ...options } = {}) {
  const driver = await startFreshApp(options);
  const t = pageTools(() => driver);
  await t.show();
  await t.resize(1100, 760);
  if (shellReady) await driver.wait(until.elementLocated(By.xpath('//kbd[normalize-space()="Ctrl + Alt + Space"]')), 20000);
  return driver;
}
