// The page shell in the real app and webview: first paint colours, both themes and the accent
// ink, the sidebar lock in device pixels, the window controls under a real window manager, the
// palette key, accessibility (axe-core), screenshots, and what survives a relaunch (theme,
// accent, sidebar) together with the interface zoom at a desktop text scale of 1.25.
//
// The app runs under a WebKitWebDriver of this file's own, so that its environment can carry
// a private data folder and a GSettings keyfile holding the desktop's text scale.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { Builder, By, Capabilities, Key, until } from 'selenium-webdriver';

import { dataDir, eventually, settings, sleep, windowVisible, writeSettings } from './app_helpers.mjs';
import { bridgeCall, takeScreenshot } from './driver.mjs';
import { AXE_TIMEOUT_MS, clickWhenReady, pageTools, withScriptTimeout } from './view_helpers.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../../build/screenshots');
const APP = process.env.MURMEL_APP;
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

function hasProgram(name) {
  return process.env.PATH.split(':').some((d) => fs.existsSync(path.join(d, name)));
}
const skip = !APP
  ? 'the murmel executable is not built'
  : !process.env.DISPLAY
    ? 'no X display (run through tests/e2e/run)'
    : !hasProgram('openbox')
      ? 'openbox is missing (scripts/bootstrap)'
      : false;

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

const rgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

describe('page shell', { skip }, () => {
  const root = fs.mkdtempSync(path.join(process.env.MURMEL_E2E_TMP ?? os.tmpdir(), 'shell-'));
  const env = {
    ...process.env,
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    GSETTINGS_BACKEND: 'keyfile',
  };
  const dir = dataDir(env.XDG_DATA_HOME);
  const modelPath = '/opt/models/ggml-base.en.bin';
  const children = [];
  let server;
  let driver;

  function textScale(factor) {
    const file = path.join(env.XDG_CONFIG_HOME, 'glib-2.0/settings/keyfile');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, `[org/gnome/desktop/interface]\ntext-scaling-factor=${factor}\n`);
  }

  // Starts the app in a new session and waits until the shell shows the loaded settings
  // (the Local mark speaks of the configured model).
  async function launch() {
    const caps = new Capabilities();
    caps.set('browserName', 'murmel');
    caps.set('webkitgtk:browserOptions', {
      binary: APP,
      args: ['--automation'],
    });
    driver = await new Builder().usingServer(server).withCapabilities(caps).build();
    await driver.manage().setTimeouts({ script: 30000 });
    await eventually(async () => (await bridgeCall(driver, 'host:WindowShow')).ok, {
      describe: () => 'for the window to show',
    });
    await driver.wait(
      until.elementLocated(By.css('[title="Transcription runs on this machine. Nothing is uploaded."]')),
      20000,
    );
    // Shown and mapped as the web engine sees it: a page it takes for hidden is neither drawn nor
    // clickable (blank screenshots, "element not interactable").
    let seen;
    await eventually(async () => (seen = await js('return document.visibilityState')) === 'visible', {
      timeout: 20000,
      describe: () => `for the page to be visible (it is ${seen})`,
    }).catch(async (e) => {
      throw new Error(`${e.message}; window state: ${await windowState().catch(() => '?')}`);
    });
  }

  async function quit() {
    await driver?.quit();
    driver = undefined;
  }

  const js = (script, ...args) => driver.executeScript(script, ...args);
  const t = pageTools(() => driver);
  const computed = (selector, prop) =>
    js(`return getComputedStyle(document.querySelector(arguments[0]))[arguments[1]]`, selector, prop);
  const byLabel = (label) => driver.findElement(By.css(`[aria-label="${label}"]`));
  const rect = (el) => js('const r = arguments[0].getBoundingClientRect(); return r.toJSON();', el);

  // One frame for the layout that follows.
  const resize = (width, height) => t.resize(width, height, { settle: 150 });

  async function showView(label) {
    const nav = '//nav[@aria-label="Main navigation"]';
    await clickWhenReady(driver, By.xpath(`${nav}//button[normalize-space()="${label}" or @aria-label="${label}"]`));
    await driver.wait(until.elementLocated(By.xpath(`//h1[normalize-space()="${label}"]`)), 20000);
  }

  async function screenshot(name) {
    fs.mkdirSync(shots, { recursive: true });
    await sleep(250); // let the theme change and hover states settle
    fs.writeFileSync(path.join(shots, `${name}.png`), Buffer.from(await takeScreenshot(driver), 'base64'));
  }

  async function axe(what) {
    await js(`if (!window.axe) { ${axeSource} }`);
    const found = await withScriptTimeout(driver, AXE_TIMEOUT_MS, () =>
      driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         axe.run(document, { resultTypes: ['violations'] }).then(
           (r) => done(r.violations.map((v) => ({ id: v.id, impact: v.impact,
             nodes: v.nodes.map((n) => n.target.join(' ')) }))),
           (e) => done([{ id: 'axe failed', impact: 'critical', nodes: [String(e)] }]));`,
      ),
    );
    // The command pill's name is "Open the command palette" while it shows the hint "Ctrl K";
    // the shortcut is announced through aria-keyshortcuts. Every other finding counts.
    const bad = found
      .map((v) =>
        v.id === 'label-content-name-mismatch'
          ? { ...v, nodes: v.nodes.filter((n) => n !== '.command-pill') }
          : v,
      )
      .filter((v) => v.nodes.length > 0 && (v.impact === 'serious' || v.impact === 'critical'));
    assert.deepEqual(bad, [], `${what}: ${JSON.stringify(bad, null, 1)}`);
  }

  // The X window of the app and its EWMH state words.
  async function windowState() {
    const { stdout } = await run('xdotool', ['search', '--name', '^murmel$']);
    const ids = stdout.trim().split('\n').filter(Boolean);
    const states = [];
    for (const id of ids) {
      const { stdout: p } = await run('xprop', ['-id', id, '_NET_WM_STATE']).catch(() => ({ stdout: '' }));
      states.push(p);
    }
    return states.join(' ');
  }

  // The window control labelled name, once the page shows it (it follows the host's news).
  const label = async (name) =>
    driver.wait(until.elementLocated(By.css(`.window-controls [aria-label="${name}"]`)), 20000);
  // Until an EWMH state word matching pattern is set (present) or cleared on the app's window.
  const wmState = (pattern, present) =>
    eventually(async () => pattern.test(await windowState()) === present, {
      timeout: 20000,
      describe: () => `for ${pattern} to be ${present ? 'set' : 'cleared'}`,
    });

  before(async () => {
    writeSettings(dir, settings({ modelPath, uiScale: 1 }));
    textScale(1);
    const wm = spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' });
    children.push(wm);
    // The window manager must manage the screen before the app's window maps: a window it adopts
    // later is unmapped and mapped again under its frame, and the web engine can then take the
    // page for hidden (not drawn, no element clickable) until the window is next resized.
    await eventually(
      async () => {
        const { stdout } = await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).catch(() => ({ stdout: '' }));
        return /window id/.test(stdout);
      },
      { timeout: 30000, describe: () => 'for openbox to manage the screen' },
    );
    const port = await freePort();
    const wd = spawn('WebKitWebDriver', ['--host=127.0.0.1', `--port=${port}`], { env, stdio: 'ignore' });
    children.push(wd);
    server = `http://127.0.0.1:${port}`;
    await eventually(async () => (await fetch(`${server}/status`).catch(() => null))?.ok, {
      describe: () => 'for WebKitWebDriver',
    });
    await launch();
    await resize(1100, 760);
  });

  after(async () => {
    await quit().catch(() => {});
    for (const c of children.reverse()) c.kill('SIGTERM');
    fs.rmSync(root, { recursive: true, force: true });
  });

  it('first paints dark with the honey accent, the colours from the tokens', async () => {
    assert.equal(await js('return document.documentElement.className'), 'dark');
    assert.equal(await js('return document.documentElement.dataset.accent'), 'honey');
    assert.equal(await computed('body', 'backgroundColor'), rgb('#111315'));
    assert.equal(await computed('.title-bar', 'backgroundColor'), rgb('#15171a'));
    assert.equal(await computed('.brand-icon', 'color'), rgb('#e0a44e'));
    assert.equal(await computed('nav button[aria-current="page"]', 'backgroundColor'), rgb('#e0a44e'));
  });

  it('dark: screenshots and no serious accessibility finding on the shell and both placeholders', async () => {
    await screenshot('shell-record-dark-1100x760');
    await axe('record, dark');
    await showView('Snippets');
    await screenshot('shell-snippets-dark-1100x760');
    await axe('snippets, dark');
    await showView('Dictionary');
    await axe('dictionary, dark');
    await resize(760, 640);
    await screenshot('shell-dictionary-dark-760x640');
    await showView('Record');
    await screenshot('shell-record-dark-760x640');
    await resize(1100, 760);
  });

  it('keeps the sidebar collapsed and locked at 800 device pixels, and releases it from 900', async () => {
    await resize(800, 700);
    const locked = await byLabel('Sidebar stays collapsed at this window width');
    assert.equal(await locked.isEnabled(), false);
    assert.equal(await locked.getAttribute('aria-expanded'), 'false');
    assert.equal((await rect(await driver.findElement(By.css('.sidebar')))).width, 64);
    await resize(900, 700);
    let seen;
    await eventually(
      async () =>
        (seen = await js(
          'return [document.querySelector(".sidebar-toggle").getAttribute("aria-label"), innerWidth, devicePixelRatio].join(" / ")',
        )).startsWith('Collapse sidebar'),
      { timeout: 5000, describe: () => `the sidebar toggle reads ${seen}` },
    );
    const toggle = await byLabel('Collapse sidebar');
    assert.equal(await toggle.isEnabled(), true);
    assert.equal((await rect(await driver.findElement(By.css('.sidebar')))).width, 200);
    await resize(1100, 760);
  });

  it('Ctrl+K opens the command palette and closes it again', async () => {
    const dialog = () => driver.findElements(By.css('[role="dialog"][aria-labelledby]'));
    await driver.actions().keyDown(Key.CONTROL).sendKeys('k').keyUp(Key.CONTROL).perform();
    await eventually(async () => (await dialog()).length === 1, {
      describe: () => 'for the palette',
    });
    assert.equal(await (await dialog())[0].getAccessibleName(), 'Command palette');
    await driver.actions().keyDown(Key.CONTROL).sendKeys('k').keyUp(Key.CONTROL).perform();
    await eventually(async () => (await dialog()).length === 0, {
      describe: () => 'for the palette to close',
    });
  });

  it('light: colours, screenshots and no serious accessibility finding', async () => {
    await (await byLabel('Switch to light theme')).click();
    assert.equal(await js('return document.documentElement.className'), 'light');
    assert.equal(await computed('body', 'backgroundColor'), rgb('#f4f2ee'));
    assert.equal(await computed('.sidebar', 'backgroundColor'), rgb('#faf8f5'));
    assert.equal(await computed('.brand-icon', 'color'), rgb('#8a5a12'));
    await screenshot('shell-record-light-1100x760');
    await axe('record, light');
    await showView('Snippets');
    await axe('snippets, light');
    await showView('Dictionary');
    await screenshot('shell-dictionary-light-1100x760');
    await axe('dictionary, light');
    await resize(760, 640);
    await screenshot('shell-dictionary-light-760x640');
    await showView('Record');
    await screenshot('shell-record-light-760x640');
    await resize(1100, 760);
  });

  it('the steel accent inks #3f6690 in light and #6a93c0 in dark', async () => {
    await (await byLabel('Accent colour: Honey')).click();
    const steel = await driver.wait(
      until.elementLocated(By.css('[role="group"][aria-label="Accent colour"] [aria-label="Steel"]')),
      5000,
    );
    await screenshot('shell-accent-popup-light-1100x760');
    await steel.click();
    assert.equal(await js('return document.documentElement.dataset.accent'), 'steel');
    assert.equal(await computed('.brand-icon', 'color'), rgb('#3f6690'));
    await (await byLabel('Switch to dark theme')).click();
    assert.equal(await computed('.brand-icon', 'color'), rgb('#6a93c0'));
    assert.equal(await computed('nav button[aria-current="page"]', 'backgroundColor'), rgb('#4a76a6'));
    await (await byLabel('Switch to light theme')).click();
  });

  // The window manager answers a window operation when it gets to it (slowly at high load): each
  // step waits for the label the page takes from the host's window-state news.
  it('the window controls minimise, maximise and restore, and close to the tray', async () => {
    await js('document.querySelector(\'[aria-label="Minimise"]\').click()');
    await wmState(/_NET_WM_STATE_HIDDEN/, true);
    await bridgeCall(driver, 'host:WindowShow');
    await wmState(/_NET_WM_STATE_HIDDEN/, false);

    await (await label('Maximise')).click();
    await label('Restore');
    await wmState(/_NET_WM_STATE_MAXIMIZED_VERT/, true);
    let size;
    await eventually(async () => (size = await js('return [innerWidth, innerHeight].join("x")')) === '1280x800', {
      timeout: 20000,
      describe: () => `for the maximised page to be 1280x800 (it is ${size})`,
    });
    await (await label('Restore')).click();
    await label('Maximise');
    await wmState(/MAXIMIZED/, false);

    await js('document.querySelector(\'[aria-label="Close to tray"]\').click()');
    await eventually(async () => !(await windowVisible('murmel')), {
      timeout: 20000,
      describe: () => 'for the window to hide',
    });
    await bridgeCall(driver, 'host:WindowShow');
    await eventually(() => windowVisible('murmel'), { timeout: 20000, describe: () => 'for the window to show' });
  });

  // Quarantined: under Xvfb and openbox the second double-click, on the maximised window, leaves it
  // maximised (the Maximise label never comes back), also on a quiet machine; the buttons do
  // restore it. The cause is open. It still runs; a failure is reported as a to-do.
  it(
    'a double-click on the title bar maximises and restores',
    { todo: 'the restoring double-click is not seen under Xvfb/openbox; cause open' },
    async () => {
      try {
        await driver
          .actions()
          .doubleClick(await driver.findElement(By.css('.brand')))
          .perform();
        await label('Restore');
        await wmState(/_NET_WM_STATE_MAXIMIZED_VERT/, true);
        await driver
          .actions()
          .doubleClick(await driver.findElement(By.css('.brand')))
          .perform();
        await label('Maximise');
        await wmState(/MAXIMIZED/, false);
      } finally {
        // Leave the window as the next cases expect it, whatever happened above.
        const restore = await driver.findElements(By.css('.window-controls [aria-label="Restore"]'));
        if (restore.length) await restore[0].click();
        await label('Maximise');
        await resize(1100, 760);
      }
    },
  );

  it('after a relaunch: theme, accent and collapsed sidebar kept', async () => {
    await (await byLabel('Collapse sidebar')).click();
    assert.equal(await js('return localStorage.getItem("murmel.sidebarCollapsed")'), 'true');
    await quit();

    writeSettings(dir, settings({ modelPath, uiScale: 1.6 }));
    textScale(1.25);
    await launch();
    await resize(1100, 760);
    assert.equal(await js('return document.documentElement.className'), 'light');
    assert.equal(await js('return document.documentElement.dataset.accent'), 'steel');
    assert.equal(await computed('body', 'backgroundColor'), rgb('#f4f2ee'));
    await byLabel('Expand sidebar');
  });

  it('zooms by 1.28 at uiScale 1.6 and a desktop text scale of 1.25, the zoomed page filling the window', async () => {
    // The page reads both once at its start.
    assert.equal((await bridgeCall(driver, 'GetTextScale')).value, 1.25);
    assert.equal((await bridgeCall(driver, 'GetConfig')).value?.uiScale, 1.6);
    let zoom;
    await eventually(
      async () => Number((zoom = await js('return document.querySelector(".app").style.zoom'))) === 1.28,
      { describe: () => `for the zoom (it is ${zoom})` },
    );
    // The zoomed root still fills the window exactly: its corners hold the close button and
    // the capture bar.
    const [w, h] = await js('return [window.innerWidth, window.innerHeight]');
    assert.equal(
      await js(
        `return document.elementFromPoint(${w - 3}, 3)?.closest('[aria-label="Close to tray"]') != null`,
      ),
      true,
    );
    assert.equal(
      await js(`return document.elementFromPoint(${w - 3}, ${h - 3})?.closest('.capture-bar') != null`),
      true,
    );
  });
});
