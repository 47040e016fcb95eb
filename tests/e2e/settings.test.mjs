// The Settings view in the real app: a hotkey recorded from key presses becomes the live global
// hotkey (dictation through it), a chord with the Super key reads "Super" and is stored as win,
// a chord another program holds is refused with the field and the file unchanged, "Launch at
// startup" writes and removes the sign-in entry, and screenshots of every section at the wide
// and the narrow size.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { By, Key, until } from 'selenium-webdriver';

import { dataDir, eventually, readSettings, settings, sleep, xdotool } from './app_helpers.mjs';
import { bridgeCall, takeScreenshot } from './driver.mjs';
import { clickWhenReady, pageTools, startShownApp } from './view_helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, '../../build/screenshots');
const APP = process.env.MURMEL_APP;
const ENGINE = process.env.MURMEL_WHISPER_CLI && process.env.MURMEL_TEST_MODEL;
const PEERS = process.env.MURMEL_E2E_NOTIFICATIONS;
const TAKEN = process.env.MURMEL_E2E_TAKEN_HOTKEY;
// A stored hotkey as the page shows it: ctrl+win+d reads "Ctrl + Super + D" on Linux.
const keycapLabel = (hotkey) =>
  hotkey
    .split('+')
    .map((p) => ({ ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', space: 'Space', win: 'Super' })[p] ?? p.toUpperCase())
    .join(' + ');
const skip = !APP ? 'the murmel executable is not built' : !process.env.MURMEL_WEBDRIVER ? 'run through tests/e2e/run' : false;

describe('Settings view', { skip }, () => {
  let driver;
  const dir = dataDir();
  const autostartDir = path.join(process.env.XDG_CONFIG_HOME ?? '', 'autostart');

  const js = (script, ...args) => driver.executeScript(script, ...args);
  const t = pageTools(() => driver);
  const hotkeyField = () => driver.findElement(By.css('.hotkey-field'));
  const fieldValue = async () => (await hotkeyField()).getAttribute('value');
  const controlOf = (label) => driver.findElement(By.xpath(`//*[@id=//label[normalize-space()="${label}"]/@for]`));
  const toastShown = (title) =>
    driver.wait(until.elementLocated(By.xpath(`//*[@data-sonner-toast]//*[normalize-space()="${title}"]`)), 30000);

  async function pressChord(...keys) {
    const chord = driver.actions();
    for (const k of keys.slice(0, -1)) chord.keyDown(k);
    chord.sendKeys(keys.at(-1));
    for (const k of keys.slice(0, -1).reverse()) chord.keyUp(k);
    await chord.perform();
  }

  // One frame for the layout that follows.
  const resize = (width, height) => t.resize(width, height, { settle: 150 });

  before(async () => {
    fs.rmSync(autostartDir, { recursive: true, force: true });
    driver = await startShownApp({ script: 90000, shellReady: false });
    await driver
      .findElement(By.xpath('//nav[@aria-label="Main navigation"]//button[normalize-space()="Settings" or @aria-label="Settings"]'))
      .click();
    await driver.wait(until.elementLocated(By.css('.hotkey-field')), 10000);
    await js(
      `window.__murmelResults = [];
       window.__levels = 0;
       window.murmel.on('rec:result', (r) => window.__murmelResults.push(r));
       window.murmel.on('rec:level', () => window.__levels++);`,
    );
  });

  after(async () => {
    await driver?.quit();
  });

  it('the code of the views loaded on first use is fetched by the page itself, embedded in the app and served', async () => {
    // Models has not been opened in this session: the page fetched its code once the shell was up
    // (Vite's loader marks each fetch with a modulepreload link).
    await eventually(() => js(`return document.querySelector('link[rel="modulepreload"][href$="/assets/ModelsView.js"]') !== null`), {
      describe: () => 'for the page to fetch the Models view\'s code',
    });
    for (const chunk of ['SettingsView', 'ModelsView', 'Palette']) {
      const loaded = await driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         import('/assets/' + arguments[0] + '.js').then(() => done('ok'), (e) => done(String(e)));`,
        chunk,
      );
      assert.equal(loaded, 'ok', chunk);
    }
  });

  it('records a new hotkey from key presses, and dictation starts and stops with it', async () => {
    await hotkeyField().then((f) => f.click());
    assert.equal(await fieldValue(), 'Press a chord…');
    // A key without a modifier is refused and capturing goes on.
    await pressChord(Key.F5);
    await toastShown('Use a modifier plus one key');
    assert.equal(await fieldValue(), 'Press a chord…');
    await pressChord(Key.CONTROL, Key.ALT, 'j');
    await eventually(() => readSettings(dir).hotkey === 'ctrl+alt+j', {
      describe: () => `for the file to name ctrl+alt+j, it has ${readSettings(dir).hotkey}`,
    });
    assert.equal(await fieldValue(), 'Ctrl + Alt + J'); // shown as the keycaps show it
    await toastShown('Settings saved');
    if (!ENGINE || !PEERS) return; // the dictation needs the engine and the test microphone

    await xdotool('key', 'ctrl+alt+j');
    await eventually(async () => (await bridgeCall(driver, 'IsRecording')).value === true, {
      describe: () => 'for the new hotkey to start a recording',
    });
    // The speech lasts a few seconds (20 levels a second), and the sound server may take a
    // while to feed the first audio into a new recording.
    const speech = Number(process.env.MURMEL_E2E_SPEECH_SECONDS ?? 3);
    await eventually(async () => (await js('return window.__levels')) >= speech * 20 + 15, {
      timeout: 60000,
      describe: () => 'for the speech to be captured',
    });
    await xdotool('key', 'ctrl+alt+j');
    const results = await eventually(
      async () => {
        const r = await js('return window.__murmelResults.slice()');
        return r.length ? r : null;
      },
      { timeout: 60000, describe: () => 'for the dictation to end' },
    );
    assert.equal(results[0].status, 'transcribed', JSON.stringify(results[0]));
    // The old chord is free again: it starts nothing.
    await xdotool('key', 'ctrl+alt+space');
    await sleep(500);
    assert.deepEqual(await bridgeCall(driver, 'IsRecording'), { ok: true, value: false });
  });

  it('a chord with the Super key shows it as the Super key and stores it as win', async () => {
    await hotkeyField().then((f) => f.click());
    assert.equal(await fieldValue(), 'Press a chord…');
    // Pressed Super first: the stored order is still ctrl before win.
    await pressChord(Key.META, Key.CONTROL, 'd');
    await eventually(() => readSettings(dir).hotkey === 'ctrl+win+d', {
      describe: () => `for the file to name ctrl+win+d, it has ${readSettings(dir).hotkey}`,
    });
    await eventually(async () => (await fieldValue()) === 'Ctrl + Super + D', {
      describe: () => 'for the field to show Ctrl + Super + D',
    });
  });

  it('a chord another program holds says "Hotkey unavailable"; field and file keep the old one', { skip: !TAKEN && 'no chord held' }, async () => {
    const before = readSettings(dir);
    const [mods, key] = [TAKEN.split('+').slice(0, -1), TAKEN.split('+').at(-1)];
    const keyOf = { ctrl: Key.CONTROL, alt: Key.ALT, shift: Key.SHIFT };
    await hotkeyField().then((f) => f.click());
    await pressChord(...mods.map((m) => keyOf[m]), key);
    await toastShown('Hotkey unavailable');
    await eventually(async () => (await fieldValue()) === keycapLabel(before.hotkey), {
      describe: () => 'for the field to show the previous hotkey',
    });
    assert.deepEqual(readSettings(dir), before);
  });

  it('"Launch at startup" writes the sign-in entry and removes it again', async () => {
    const entries = () => (fs.existsSync(autostartDir) ? fs.readdirSync(autostartDir) : []);
    assert.deepEqual(entries(), []);
    await driver.findElement(By.xpath('//nav[@aria-label="Settings sections"]//button[normalize-space()="Behaviour"]')).click();
    await sleep(4500); // the smooth scroll, and the toasts of the cases before go
    const sw = await controlOf('Launch at startup');
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    // A toast of the cases before may still lie over the switch.
    await clickWhenReady(driver, () => controlOf('Launch at startup'));
    await toastShown('Launch at startup enabled');
    const [entry] = entries();
    assert.match(entry, /\.desktop$/);
    assert.match(fs.readFileSync(path.join(autostartDir, entry), 'utf8'), /^Exec=.*murmel/m);
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    await clickWhenReady(driver, () => controlOf('Launch at startup')); // under the toast just shown
    await toastShown('Launch at startup disabled');
    assert.deepEqual(entries(), []);
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
  });

  it('screenshots of every section, wide and narrow, in both themes; no serious accessibility finding', async () => {
    fs.mkdirSync(shots, { recursive: true });
    // Let the toasts of the cases before go.
    await sleep(4500);
    for (const theme of ['dark', 'light']) {
      if (theme === 'light') await driver.findElement(By.xpath('//*[@aria-label="Theme"]//button[normalize-space()="Light"]')).click();
      await t.axe(`settings, ${theme}`);
      for (const [w, h] of [
        [1100, 760],
        [760, 640],
      ]) {
        await resize(w, h);
        for (const section of ['Recording', 'Transcription', 'Behaviour', 'Appearance']) {
          await driver.findElement(By.xpath(`//nav[@aria-label="Settings sections"]//button[normalize-space()="${section}"]`)).click();
          await sleep(700); // the smooth scroll
          const current = await js(`return document.querySelector('nav[aria-label="Settings sections"] [aria-current]').textContent`);
          assert.equal(current, section);
          const name = `settings-${section.toLowerCase()}-${theme}-${w}x${h}.png`;
          fs.writeFileSync(path.join(shots, name), Buffer.from(await takeScreenshot(driver), 'base64'));
        }
      }
    }
    await driver.findElement(By.xpath('//*[@aria-label="Theme"]//button[normalize-space()="Dark"]')).click();
  });
});
