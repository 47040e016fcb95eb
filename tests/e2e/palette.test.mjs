// The command palette in the real app: Ctrl+K opens it with the focus in its input, the strict
// in-order filter on the real page, "Theme: Light" switching the page (and its stored choice),
// a language item writing config.json, "Go to History", and during a real recording started
// from the palette "Cancel recording" saving nothing. Screenshots and axe-core in both themes.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';

import { By, Key, until } from 'selenium-webdriver';

import { dataDir, eventually, readSettings, sleep } from './app_helpers.mjs';
import { bridgeCall } from './driver.mjs';
import { pageTools, startShownApp } from './view_helpers.mjs';

const run = promisify(execFile);
const APP = process.env.MURMEL_APP;
const ENGINE = process.env.MURMEL_WHISPER_CLI && process.env.MURMEL_TEST_MODEL;
const PEERS = process.env.MURMEL_E2E_NOTIFICATIONS && process.env.PULSE_SERVER;
const skip = !APP ? 'the murmel executable is not built' : !process.env.MURMEL_WEBDRIVER ? 'run through tests/e2e/run' : false;

describe('Command palette', { skip }, () => {
  let driver;
  const dir = dataDir();
  const t = pageTools(() => driver);
  const dialog = 'div[role="dialog"].palette';
  const isOpen = async () => (await driver.findElements(By.css(dialog))).length > 0;
  const input = () => driver.findElement(By.css(`${dialog} input`));
  const labels = () =>
    t.js(`return [...document.querySelectorAll('${dialog} [cmdk-item] .palette-item-label')].map((e) => e.textContent)`);
  const highlighted = () =>
    t.js(`return document.querySelector('${dialog} [cmdk-item][aria-selected="true"] .palette-item-label')?.textContent ?? null`);

  async function ctrlK() {
    await driver.actions().keyDown(Key.CONTROL).sendKeys('k').keyUp(Key.CONTROL).perform();
  }
  async function open() {
    if (!(await isOpen())) await ctrlK();
    await eventually(isOpen, { describe: () => 'for the palette to open' });
    await eventually(async () => (await t.js('return document.activeElement?.closest(".palette") !== null && document.activeElement.tagName')) === 'INPUT', {
      describe: () => 'for the focus in the palette input',
    });
  }
  // Types a command into an open palette and runs the highlighted item with Enter.
  async function runCommand(query, label) {
    await open();
    const field = await input();
    const typed = (await field.getAttribute('value')).length;
    if (typed) await field.sendKeys(...Array(typed).fill(Key.BACK_SPACE));
    await field.sendKeys(query);
    let shown = [];
    await eventually(
      async () => {
        shown = await labels();
        return (await highlighted()) === label;
      },
      { describe: () => `for "${label}" to be highlighted; shown ${JSON.stringify(shown)}` },
    );
    await (await input()).sendKeys(Key.ENTER);
    await eventually(async () => !(await isOpen()), { describe: () => 'for the palette to close' });
  }

  before(async () => {
    driver = await startShownApp();
  });

  after(async () => {
    await driver?.quit();
  });

  it('Ctrl+K opens it with the focus in its input; typed letters keep only in-order matches; Ctrl+K closes it', async () => {
    await open();
    const all = await labels();
    assert.deepEqual(all.slice(0, 7), [
      'Go to Record',
      'Go to History',
      'Go to Snippets',
      'Go to Dictionary',
      'Go to Models',
      'Go to Settings',
      'Start recording',
    ]);
    assert.ok(all.includes(`Model: ${path.basename(process.env.MURMEL_TEST_MODEL ?? '')}`) || !ENGINE, JSON.stringify(all));
    for (const letter of 'tdark') await (await input()).sendKeys(letter);
    let shown = [];
    await eventually(async () => JSON.stringify((shown = await labels())) === '["Theme: Dark"]', {
      describe: () => JSON.stringify(shown),
    });
    assert.equal(await highlighted(), 'Theme: Dark');
    await (await input()).sendKeys(Key.BACK_SPACE, Key.BACK_SPACE, Key.BACK_SPACE, Key.BACK_SPACE, 'zq');
    await driver.wait(until.elementLocated(By.xpath(`//*[normalize-space()="No matching command."]`)), 5000);
    assert.deepEqual(await labels(), []);
    await ctrlK();
    await eventually(async () => !(await isOpen()), { describe: () => 'for Ctrl+K to close it' });
  });

  it('the palette filtered: screenshots and axe in both themes', async () => {
    for (const theme of ['dark', 'light']) {
      await t.theme(theme);
      await open();
      await (await input()).sendKeys('th');
      await eventually(async () => (await labels()).includes('Theme: Light'));
      await t.axe(`palette, ${theme}`, ['.palette']);
      await t.screenshot(`palette-filtered-${theme}-1100x760`);
      await t.resize(760, 640);
      await t.screenshot(`palette-filtered-${theme}-760x640`);
      await t.resize(1100, 760);
      await (await input()).sendKeys(Key.ESCAPE);
      await eventually(async () => !(await isOpen()), { describe: () => 'for Escape to close it' });
    }
    await t.theme('dark');
  });

  it('"Theme: Light" switches the page and keeps the choice; a language item writes config.json', async () => {
    await runCommand('theme: l', 'Theme: Light');
    assert.equal(await t.js('return document.documentElement.className'), 'light');
    assert.equal(await t.js('return localStorage.getItem("mrl-theme")'), 'light');
    assert.equal(await driver.findElement(By.css('.title-bar [aria-label="Switch to dark theme"]')).isDisplayed(), true);
    await runCommand('theme: d', 'Theme: Dark');
    assert.equal(await t.js('return document.documentElement.className'), 'dark');

    assert.equal(readSettings(dir).language, 'en');
    await runCommand('lang auto', 'Language: Auto-detect');
    await eventually(() => readSettings(dir).language === 'auto', { describe: () => JSON.stringify(readSettings(dir)) });
    await runCommand('lang eng', 'Language: English');
    await eventually(() => readSettings(dir).language === 'en', { describe: () => JSON.stringify(readSettings(dir)) });
  });

  it('"Go to History" closes the palette and shows History with a fresh list', async () => {
    await runCommand('go hist', 'Go to History');
    await driver.wait(until.elementLocated(By.xpath('//h1[normalize-space()="History"]')), 5000);
    await driver.wait(until.elementLocated(By.xpath('//*[normalize-space()="No transcripts yet"]')), 5000);
    await runCommand('go rec', 'Go to Record');
  });

  it('during a recording started from the palette, "Cancel recording" ends it and nothing is saved', { skip: (!ENGINE || !PEERS) && 'needs the engine and the peers' }, async () => {
    const stateWord = () => t.text('.record-state');
    const recordings = async () => (await bridgeCall(driver, 'GetStats')).value.recordings;
    const before = await recordings();
    await t.js(`window.__levels = 0; window.__states = [];
      window.murmel.on('rec:level', () => window.__levels++);
      window.murmel.on('rec:state', (w) => window.__states.push(w));`);
    // A recording that gets no audio ends by itself after a while (a busy machine may keep the
    // sound server from feeding the first take in time); start again then.
    let flowing = false;
    for (let attempt = 0; attempt < 3 && !flowing; attempt++) {
      await t.js('window.__levels = 0');
      await runCommand('start', 'Start recording');
      await eventually(async () => (await stateWord()) === 'Recording', { describe: () => 'for Recording' });
      await eventually(async () => (await t.js('return window.__levels')) > 5 || (await stateWord()) !== 'Recording', {
        timeout: 60000,
        describe: () => 'for audio',
      });
      flowing = (await stateWord()) === 'Recording';
      if (!flowing) await eventually(async () => (await stateWord()) === 'Ready', { timeout: 60000 });
    }
    assert.ok(flowing, 'no recording got any audio');
    await t.js('window.__states = []');

    await open();
    const offered = await labels();
    assert.ok(offered.includes('Stop recording') && offered.includes('Cancel recording'), JSON.stringify(offered));
    assert.ok(!offered.includes('Start recording'));
    await (await input()).sendKeys(Key.ESCAPE);
    await eventually(async () => !(await isOpen()));
    assert.equal(await stateWord(), 'Recording', 'Escape closed the palette without cancelling');

    await runCommand('cancel', 'Cancel recording');
    await eventually(async () => (await stateWord()) === 'Ready', { describe: () => 'for the cancel' });
    const words = await t.js('return window.__states');
    assert.ok(words.includes('cancelled') && !words.includes('stopped'), `ended by the cancel, not by a stop: ${words}`);
    await sleep(1000);
    assert.equal(await recordings(), before);
    const { stdout } = await run('sqlite3', [path.join(dir, 'murmel.db'), 'SELECT COUNT(*) FROM transcripts'], { timeout: 10000 });
    assert.equal(stdout.trim(), String(before), 'no row in murmel.db');
  });
});
