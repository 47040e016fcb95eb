// The page by keyboard alone in the real app: the palette opened with Ctrl+K from wherever the
// focus is, run by arrows and Enter, closed by Escape with the focus back where it was; Settings
// and Models walked with Tab in reading order, each focused control showing its focus ring, and
// worked with Enter and Space (section menu, hotkey capture, drop-downs, switches, the scale
// buttons at their limit), what they change checked in config.json. The Settings section menu
// stays in place in the wide layout and scrolls away as a row of equal buttons in the narrow one.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { By, Key, until } from 'selenium-webdriver';

import { dataDir, eventually, readSettings, settings } from './app_helpers.mjs';

import { pageTools, startShownApp } from './view_helpers.mjs';

const APP = process.env.MURMEL_APP;
const skip = !APP ? 'the murmel executable is not built' : !process.env.MURMEL_WEBDRIVER ? 'run through tests/e2e/run' : false;

// What has the keyboard focus: its accessible name (as far as the page's controls need), whether
// it matches :focus-visible, whether it draws a ring (an outline of 2 px or more in a colour that
// shows), and the box that cuts the ring off, if any (an ancestor that hides its overflow).
const FOCUSED = `
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  const byId = (ids) => (ids || '').split(' ').map((id) => document.getElementById(id)?.textContent ?? '').join(' ').trim();
  const name = el.getAttribute('aria-label') || byId(el.getAttribute('aria-labelledby')) ||
    (el.labels && el.labels[0] ? el.labels[0].textContent : '') || el.textContent.trim();
  const cs = getComputedStyle(el);
  const width = parseFloat(cs.outlineWidth) || 0;
  const ring = cs.outlineStyle !== 'none' && width >= 2 && !/^rgba\\(.*,\\s*0\\)$/.test(cs.outlineColor) && cs.outlineColor !== 'transparent';
  const out = width + (parseFloat(cs.outlineOffset) || 0);
  const r = el.getBoundingClientRect();
  let clippedBy = null;
  for (let a = el.parentElement; a && !clippedBy; a = a.parentElement) {
    const s = getComputedStyle(a);
    const b = a.getBoundingClientRect();
    const cutX = s.overflowX !== 'visible' && (r.left - out < b.left - 0.5 || r.right + out > b.right + 0.5);
    const cutY = (s.overflowY === 'hidden' || s.overflowY === 'clip') && (r.top - out < b.top - 0.5 || r.bottom + out > b.bottom + 0.5);
    if (cutX || cutY) clippedBy = { box: a.className || a.tagName, b: [b.left, b.top, b.right, b.bottom], r: [r.left, r.top, r.right, r.bottom], out, overflow: [s.overflowX, s.overflowY] };
  }
  return { name, tag: el.tagName.toLowerCase(), cls: el.className, visible: el.matches(':focus-visible'), ring, clippedBy };
`;

describe('Keyboard only', { skip }, () => {
  let driver;
  const dir = dataDir();
  const t = pageTools(() => driver);
  const focused = () => t.js(FOCUSED);
  const press = (...keys) => driver.actions().sendKeys(...keys).perform();
  const chord = async (mods, key) => {
    const a = driver.actions();
    for (const m of mods) a.keyDown(m);
    a.sendKeys(key);
    for (const m of [...mods].reverse()) a.keyUp(m);
    await a.perform();
  };
  const paletteOpen = async () => (await driver.findElements(By.css('div[role="dialog"].palette'))).length > 0;
  // Waits until the focus is on the control named name, with its ring showing and not cut off
  // (a control scrolled in smoothly may be out of view for a moment).
  async function focusOn(name, { ring = true } = {}) {
    let f = null;
    const ok = () => f?.name === name && (!ring || (f.visible && f.ring && f.clippedBy === null));
    await eventually(async () => ((f = await focused()), ok()), {
      describe: () => `for the focus on "${name}"${ring ? ' with its ring showing in full' : ''}; it is on ${JSON.stringify(f)}`,
    });
    return f;
  }
  // Presses Tab once per name, each time checking the focus (and its ring) on that control.
  async function tabThrough(names) {
    for (const name of names) {
      await press(Key.TAB);
      await focusOn(name);
    }
  }
  // Runs a palette command by keyboard: Ctrl+K, the query typed, Enter.
  async function command(query) {
    await chord([Key.CONTROL], 'k');
    await eventually(paletteOpen, { describe: () => 'for the palette to open' });
    await eventually(() => t.js('return document.activeElement?.matches(".palette input") === true'), {
      describe: () => 'for the focus in the palette input',
    });
    await press(query);
    await eventually(async () => (await t.js('return document.querySelector(".palette input").value')) === query);
    await press(Key.ENTER);
    await eventually(async () => !(await paletteOpen()), { describe: () => 'for the palette to close' });
  }
  const focusByScript = (css) => t.js('document.querySelector(arguments[0]).focus()', css);
  const menuButton = (name) => `//nav[@aria-label="Settings sections"]//button[normalize-space()="${name}"]`;

  before(async () => {
    driver = await startShownApp({
      // Two model files for the Models view's drop-down (the scan lists any .bin file).
      prepare: (dir) => {
        fs.mkdirSync(path.join(dir, 'models'), { recursive: true });
        for (const name of ['ggml-first.bin', 'ggml-second.bin']) fs.writeFileSync(path.join(dir, 'models', name), 'model');
      },
    });
  });

  after(async () => {
    await driver?.quit();
  });

  it('Settings: Tab in reading order with a ring on each control; the section menu, the hotkey field and the scale buttons by keyboard', async () => {
    await command('go set');
    await driver.wait(until.elementLocated(By.xpath('//h1[normalize-space()="Settings"]')), 10000);
    // The palette leaves the focus in the content area, where Tab goes on.
    assert.equal((await focused())?.tag, 'main');
    await tabThrough([
      'Recording',
      'Transcription',
      'Behaviour',
      'Appearance',
      'Global hotkey',
      'Reset hotkey to Ctrl+Alt+Space',
      'Hotkey mode',
      'Microphone',
      'Language',
      'Whisper executable path',
      'Save Whisper path',
      'Silence threshold',
      'Save silence threshold',
      'Auto-paste transcript',
      'Keep audio file',
      'Launch at startup',
      'Decrease interface scale',
      'Increase interface scale',
      // Reset is disabled at 100 %.
      'Light',
      'Dark',
      'Honey',
      'Ember',
      'Steel',
      'Slate',
    ]);

    // The section menu: Enter on an entry marks it, scrolls its section in and takes the
    // focus to the section's heading; Tab goes on in that section. Space works as Enter.
    for (const [entry, key, next] of [
      ['Behaviour', Key.ENTER, 'Auto-paste transcript'],
      ['Recording', Key.SPACE, 'Global hotkey'],
    ]) {
      await driver.findElement(By.xpath(menuButton(entry))); // present
      await t.js('document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.focus()', menuButton(entry));
      await focusOn(entry);
      await press(key);
      await focusOn(entry); // the heading has the section's name
      assert.equal((await focused()).tag, 'h2');
      await t.screenshot(`keyboard-settings-heading-${entry.toLowerCase()}`);
      assert.equal(await t.js('return document.querySelector(\'nav[aria-label="Settings sections"] [aria-current]\').textContent'), entry);
      await press(Key.TAB);
      await focusOn(next);
    }

    // The hotkey field: Enter starts capturing, the chord is saved, the focus stays in the row.
    await press(Key.ENTER);
    await eventually(async () => (await t.js('return document.querySelector(".hotkey-field").value')) === 'Press a chord…');
    await chord([Key.CONTROL, Key.ALT], 'j');
    await eventually(() => readSettings(dir).hotkey === 'ctrl+alt+j', { describe: () => JSON.stringify(readSettings(dir)) });
    assert.equal((await focused())?.cls, 'settings-hotkey', 'the focus stays in the hotkey row');
    await t.screenshot('keyboard-settings-hotkey-recorded');
    await press(Key.TAB);
    await focusOn('Global hotkey');
    await press(Key.TAB);
    await focusOn('Reset hotkey to Ctrl+Alt+Space');
    await press(Key.ENTER);
    await eventually(() => readSettings(dir).hotkey === 'ctrl+alt+space');

    // A drop-down: Enter opens it on the current choice, Arrow Down and Enter choose.
    await press(Key.TAB);
    await focusOn('Hotkey mode');
    await press(Key.ENTER);
    // The highlighted option shows its highlight, not a ring the list's edges would cut off.
    assert.equal((await focusOn('Toggle', { ring: false })).ring, false);
    await t.screenshot('keyboard-settings-dropdown');
    await press(Key.ARROW_DOWN, Key.ENTER);
    await focusOn('Hotkey mode');
    await eventually(() => readSettings(dir).hotkeyMode === 'push');

    // A switch by Space.
    await focusByScript('#' + (await t.js('return document.evaluate(\'//label[normalize-space()="Auto-paste transcript"]\', document, null, 9, null).singleNodeValue.htmlFor')));
    await focusOn('Auto-paste transcript');
    await press(Key.SPACE);
    await eventually(() => readSettings(dir).autoPaste === true);

    // "+" up to its limit: there the focus moves on to Reset, and from Reset (disabled at 100 %
    // again) back to "+".
    await focusByScript('[aria-label="Increase interface scale"]');
    await focusOn('Increase interface scale');
    for (let step = 1; step <= 6; step++) {
      await press(Key.ENTER);
      const want = Math.round((1 + step / 10) * 10) / 10;
      await eventually(() => readSettings(dir).uiScale === want, { describe: () => `for uiScale ${want}: ${JSON.stringify(readSettings(dir))}` });
    }
    // (Rings are judged at 100 %: under the page's zoom the engine reports the outline and
    // the boxes in different units.)
    await focusOn('Reset interface scale', { ring: false });
    await press(Key.ENTER);
    await eventually(() => readSettings(dir).uiScale === 1);
    await focusOn('Increase interface scale');
  });

  it('Settings: the section menu stays in place when wide, and is a row of equal buttons that scrolls away when narrow', async () => {
    const menuBox = () =>
      t.js(`const m = document.querySelector('nav[aria-label="Settings sections"]');
            const c = document.querySelector('main.content');
            return { top: m.getBoundingClientRect().top - c.getBoundingClientRect().top, scroll: c.scrollTop,
              buttons: [...m.querySelectorAll('button')].map((b) => { const r = b.getBoundingClientRect(); return { top: r.top, width: r.width }; }) };`);
    // Scrolls to the last section through its menu entry and waits until the scroll has ended.
    async function toAppearance() {
      await t.js('document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.focus()', menuButton('Appearance'));
      await press(Key.ENTER);
      let last = -1;
      await eventually(async () => {
        const now = (await menuBox()).scroll;
        const still = now > 0 && now === last;
        last = now;
        return still;
      }, { interval: 200, describe: () => 'for the scroll to Appearance to end' });
      await focusOn('Appearance');
      return menuBox();
    }
    for (const [w, h, narrow] of [[1100, 760, false], [760, 640, true]]) {
      await t.resize(w, h);
      await t.js('document.querySelector("main.content").scrollTop = 0');
      const before = await menuBox();
      const after = await toAppearance();
      const tops = new Set(after.buttons.map((b) => Math.round(b.top)));
      const widths = after.buttons.map((b) => b.width);
      if (narrow) {
        assert.equal(tops.size, 1, `one row: ${JSON.stringify(after)}`);
        assert.ok(Math.max(...widths) - Math.min(...widths) < 1, `equal buttons: ${widths}`);
        assert.ok(Math.abs(after.top - (before.top - after.scroll)) < 1, `the menu scrolled with the page: ${JSON.stringify({ before, after })}`);
      } else {
        assert.equal(tops.size, 4, `a column: ${JSON.stringify(after)}`);
        // It stays where the section headings land, 18 px below the top of the content area.
        assert.ok(Math.abs(after.top - 18) < 1, `the menu stays at the top of the content area: ${JSON.stringify(after)}`);
      }
    }
    await t.resize(1100, 760);
  });

  it('the palette: Ctrl+K from a control, arrows and Enter run, Escape closes, and the focus comes back', async () => {
    await focusByScript('.settings-segmented button');
    const from = (await focused()).name;
    const highlighted = () => t.js('return document.querySelector(".palette [cmdk-item][aria-selected=\\"true\\"] .palette-item-label")?.textContent ?? null');

    await chord([Key.CONTROL], 'k');
    await eventually(paletteOpen, { describe: () => 'for the palette to open' });
    // The model files are read afresh as it opens; new items put the highlight back on the first.
    const labels = () => t.js('return [...document.querySelectorAll(".palette [cmdk-item] .palette-item-label")].map((e) => e.textContent)');
    await eventually(async () => (await labels()).includes('Model: ggml-second.bin'), { describe: () => 'for the model files in the list' });
    await eventually(async () => (await highlighted()) === 'Go to Record');
    await press(Key.ARROW_UP);
    await eventually(async () => (await highlighted()) === 'Accent: Slate', { describe: () => 'Arrow Up wraps to the last item' });
    await press(Key.ARROW_UP);
    await eventually(async () => (await highlighted()) === 'Accent: Steel');
    await t.screenshot('keyboard-palette');
    await press(Key.ENTER);
    await eventually(async () => !(await paletteOpen()));
    assert.equal(await t.js('return document.documentElement.dataset.accent'), 'steel');
    await focusOn(from);
    await t.screenshot('keyboard-palette-closed');

    await chord([Key.CONTROL], 'k');
    await eventually(paletteOpen, { describe: () => 'for the palette to open' });
    await press(Key.ESCAPE);
    await eventually(async () => !(await paletteOpen()));
    await focusOn(from);

    // An item that shows another view: History takes the focus for its search field.
    await command('go hist');
    await focusOn('Search transcripts');
    await chord([Key.CONTROL], 'k');
    await eventually(paletteOpen);
    await chord([Key.CONTROL], 'k');
    await eventually(async () => !(await paletteOpen()), { describe: () => 'Ctrl+K closes it again' });
    await focusOn('Search transcripts');
  });

  it('Models: Tab reaches the drop-down, the path field and every row action with a ring; a model chosen by keyboard', async () => {
    await command('go mod');
    await driver.wait(until.elementLocated(By.css('.catalog-row')), 20000);
    await press(Key.TAB);
    await focusOn('Model');
    // Enter opens the drop-down; Arrow Down moves through the models found to the second file.
    await press(Key.ENTER);
    await eventually(async () => (await driver.findElements(By.css('[role=listbox]'))).length > 0);
    const options = await t.js('return [...document.querySelectorAll("[role=option]")].map((o) => o.textContent.split(" · ")[0])');
    assert.ok(options.includes('ggml-first.bin') && options.includes('ggml-second.bin'), JSON.stringify(options));
    for (let i = 0; i <= options.length && !((await focused())?.name ?? '').startsWith('ggml-second.bin'); i++) {
      await press(Key.ARROW_DOWN);
    }
    assert.match((await focused()).name, /^ggml-second\.bin/);
    await press(Key.ENTER);
    await focusOn('Model');
    await eventually(() => readSettings(dir).modelPath === path.join(dir, 'models', 'ggml-second.bin'), {
      describe: () => JSON.stringify(readSettings(dir)),
    });
    // Escape closes an open drop-down onto its trigger, nothing chosen.
    await press(Key.ENTER);
    await eventually(async () => (await driver.findElements(By.css('[role=listbox]'))).length > 0);
    await press(Key.ESCAPE);
    await focusOn('Model');

    const gets = await t.js('return [...document.querySelectorAll(".catalog-row .catalog-action button")].map((b) => b.getAttribute("aria-label") ?? b.textContent)');
    assert.ok(gets.length >= 5, JSON.stringify(gets));
    await tabThrough(['Model path', 'Save model path', ...gets]);
    await t.screenshot('keyboard-models-row');
  });
});
