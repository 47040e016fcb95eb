// The window host with its demo method table, in the real webview: the page served from the
// app's scheme, bridge calls and events, and the origin check.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { By, until } from 'selenium-webdriver';

import { bridgeCall, startApp } from './driver.mjs';

describe('window host', () => {
  let driver;
  before(async () => {
    driver = await startApp(process.env.MURMEL_HOST_DEMO);
    await driver.manage().setTimeouts({ script: 10000 });
  });
  after(async () => {
    await driver?.quit();
  });

  it('serves the page from murmel://app and the page reaches the bridge', async () => {
    assert.equal(await driver.getCurrentUrl(), 'murmel://app/index.html');
    assert.equal(await driver.getTitle(), 'murmel');
    // The page's shell is drawn, and the bridge it uses answers.
    await driver.wait(until.elementLocated(By.css('nav[aria-label="Main navigation"]')), 10000);
    assert.deepEqual(await bridgeCall(driver, 'Ping'), { ok: true, value: 'pong' });
  });

  it('answers calls with results and failed calls with the error text', async () => {
    assert.deepEqual(await bridgeCall(driver, 'Echo', { list: [1, 'two', null] }), {
      ok: true,
      value: { list: [1, 'two', null] },
    });
    assert.deepEqual(await bridgeCall(driver, 'Fail', 'no disk'), {
      ok: false,
      error: 'demo failure: no disk',
    });
    assert.deepEqual(await bridgeCall(driver, 'Missing'), {
      ok: false,
      error: 'unknown method "Missing"',
    });
  });

  it('delivers events to the page', async () => {
    await driver.executeScript(
      `window.__demoStates = [];
       window.murmel.on('rec:state', (p) => window.__demoStates.push(p));`,
    );
    const states = () => driver.executeScript('return window.__demoStates.slice()');
    await bridgeCall(driver, 'Toggle');
    await driver.wait(async () => (await states()).includes('started'), 10000);
    await bridgeCall(driver, 'Toggle');
    await driver.wait(async () => (await states()).includes('idle'), 10000);
    assert.deepEqual(await states(), ['started', 'idle']);
  });

  it('opens the window at its initial size', async () => {
    await bridgeCall(driver, 'host:WindowShow');
    const rect = await driver.manage().window().getRect();
    assert.deepEqual([rect.width, rect.height], [1100, 760]);
  });

  it('window operations answer', async () => {
    assert.deepEqual(await bridgeCall(driver, 'host:WindowIsMaximised'), { ok: true, value: false });
    assert.deepEqual(await bridgeCall(driver, 'host:WindowShow'), { ok: true, value: null });
    assert.deepEqual(await bridgeCall(driver, 'Visible'), { ok: true, value: true });
  });

  it('refuses bridge calls from any other page', async () => {
    await driver.get('about:blank');
    const result = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murmel;
       if (!port) { done({ shim: typeof window.murmel, port: false }); return; }
       port.postMessage(JSON.stringify({ method: 'Ping', args: [] })).then(
         (v) => done({ shim: typeof window.murmel, value: v }),
         (e) => done({ shim: typeof window.murmel, error: typeof e === 'string' ? e : e.message }));`,
    );
    // The page script is not injected there; the message port exists in every page of the
    // view, so the host itself must refuse.
    assert.deepEqual(result, {
      shim: 'undefined',
      error: "bridge calls are accepted only from the app's own page",
    });
    await driver.get('murmel://app/index.html');
  });
});
