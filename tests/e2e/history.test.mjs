// The History view in the real app over a real 500-row murmel.db (written by the history store
// before launch): a search typed letter by letter shows exactly the rows of the last query, even
// when the answer to an earlier letter comes back last; a card expanded, copied to the real
// clipboard and deleted through its confirmation, after which the row is gone from the file and
// the Record view's Recent list has moved on. Screenshots and axe-core in both themes.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';

import { By, Key, until } from 'selenium-webdriver';

import { dataDir, eventually, sleep, xclipOut } from './app_helpers.mjs';

import { pageTools, startShownApp } from './view_helpers.mjs';

const run = promisify(execFile);
const APP = process.env.MURMEL_APP;
const FILL = process.env.MURMEL_HISTORY_FILL;
const ROWS = 500;
const skip = !APP
  ? 'the murmel executable is not built'
  : !FILL
    ? 'murmel-history-fill is not built (run through tests/e2e/run)'
    : false;

// Rows of murmel.db read behind the app's back, newest first, as the store's search selects
// them (LIKE is case-blind for A-Z only, as in the store).
async function dbRows(dir, where = '', limit = 200) {
  const sql = `SELECT id, text FROM transcripts ${where} ORDER BY id DESC LIMIT ${limit}`;
  const { stdout } = await run('sqlite3', ['-json', path.join(dir, 'murmel.db'), sql], { timeout: 10000 });
  return stdout.trim() === '' ? [] : JSON.parse(stdout);
}

describe('History view', { skip }, () => {
  let driver;
  const dir = dataDir();
  const t = pageTools(() => driver);
  const search = () => driver.findElement(By.css('input[aria-label="Search transcripts"]'));
  const cardTexts = () =>
    t.js(`return [...document.querySelectorAll('.history-card .history-text-body')].map((e) => e.textContent)`);
  const settled = () =>
    eventually(async () => (await t.js(`return document.querySelector('.history-list').getAttribute('aria-busy')`)) === 'false', {
      describe: () => 'for the list to settle',
    });
  const toastShown = (title) =>
    driver.wait(until.elementLocated(By.xpath(`//*[@data-sonner-toast]//*[normalize-space()="${title}"]`)), 10000);
  const card = (n) => driver.findElement(By.css(`.history-card:nth-child(${n})`));
  const cardText = (n) => t.text(`.history-card:nth-child(${n}) .history-text-body`);
  // Empties the search field as a person would, key by key.
  async function clearSearch() {
    const field = await search();
    const length = (await field.getAttribute('value')).length;
    if (length) await field.sendKeys(...Array(length).fill(Key.BACK_SPACE));
  }

  // Screenshots of the view as it is now, at both sizes, in the dark theme (the light ones are
  // taken at the end).
  async function shots(name) {
    await t.screenshot(`history-${name}-dark-1100x760`);
    await t.resize(760, 640);
    await t.screenshot(`history-${name}-dark-760x640`);
    await t.resize(1100, 760);
  }

  before(async () => {
    driver = await startShownApp({
      prepare: (dir) => run(FILL, [dir, String(ROWS)], { timeout: 60000 }),
      shellReady: false,
    });
    await driver.wait(until.elementLocated(By.css('.recent-text')), 20000);
    // Every history answer the page receives passes through here, so the suite sees which
    // searches were sent and can hold one answer back (the native side answers 500 rows in
    // a few milliseconds, too fast to overtake).
    const hooked = await t.js(`
      const port = window.webkit.messageHandlers.murmel;
      const real = port.postMessage.bind(port);
      window.__searches = [];
      window.__holdBack = {};
      port.postMessage = (text) => {
        const msg = JSON.parse(text);
        const answer = real(text);
        if (msg.method !== 'GetHistory' || msg.args[1] !== 200) return answer;
        const entry = { query: msg.args[0] };
        window.__searches.push(entry);
        const hold = window.__holdBack[entry.query] ?? 0;
        return answer.then((reply) => new Promise((done) => setTimeout(() => {
          entry.delivered = performance.now();
          done(reply);
        }, hold)));
      };
      return port.postMessage !== real;`);
    assert.equal(hooked, true, 'the page messages could not be observed');
    await t.showView('History');
  });

  after(async () => {
    await driver?.quit();
  });

  it('opens with the newest 200 rows, the search field focused; screenshots and axe', async () => {
    await settled();
    const rows = await dbRows(dir);
    assert.deepEqual(await cardTexts(), rows.map((r) => r.text));
    assert.equal(await t.js('return document.activeElement?.getAttribute("aria-label")'), 'Search transcripts');
    const meta = await t.js(`return [...document.querySelectorAll('.history-card:first-child .history-meta > span')].map((e) => e.textContent)`);
    assert.equal(meta.length, 4, JSON.stringify(meta));
    assert.match(meta[0], /^[A-Z][a-z]{2} \d{1,2}, 2025$/);
    assert.match(meta[1], /^\d\d:\d\d/);
    assert.match(meta[2], /^\d+ words$/);
    assert.match(meta[3], /^(\d+ ms|\d+\.\d sec)$/);
    // Cards far below the fold are skipped by layout and paint until scrolled near, each 112 px
    // high meanwhile; the first screen is laid out.
    const laidOut = (n) =>
      t.js(`const c = document.querySelectorAll('.history-card')[${n}];
            return { shown: c.firstElementChild.checkVisibility({ contentVisibilityAuto: true }), height: c.getBoundingClientRect().height }`);
    assert.deepEqual(await laidOut(199), { shown: false, height: 112 });
    assert.equal((await laidOut(0)).shown, true);
    await shots('list');
    await t.axe('history list, dark');
  });

  it('a search typed letter by letter shows exactly the rows of the last query, a late earlier answer ignored', async () => {
    const field = await search();
    await t.js('window.__searches.length = 0; window.__holdBack = { harb: 1500 }');
    // "harb" rests long enough to be sent; its answer is held back until after the final one.
    for (const letter of 'harb') await field.sendKeys(letter);
    await eventually(async () => (await t.js('return window.__searches.map((s) => s.query)')).includes('harb'), {
      describe: () => 'for the search "harb" to be sent',
    });
    for (const letter of 'our') {
      await field.sendKeys(letter);
      await sleep(60);
    }
    const want = (await dbRows(dir, "WHERE text LIKE '%harbour%'")).map((r) => r.text);
    assert.ok(want.length > 5, `the fixture has harbour rows: ${want.length}`);
    // Wait until the held-back answer has been delivered too, then look.
    await eventually(async () => (await t.js('return window.__searches.find((s) => s.query === "harb")?.delivered')) != null, {
      describe: () => 'for the held-back answer',
    });
    await settled();
    await sleep(100);
    assert.deepEqual(await cardTexts(), want);
    const sent = await t.js('return window.__searches.map((s) => s.query)');
    // Letters typed in quick succession are not searched one by one.
    assert.equal(sent.at(-1), 'harbour', JSON.stringify(sent));
    assert.ok(sent.length < 'harbour'.length && sent.every((q) => 'harbour'.startsWith(q)), JSON.stringify(sent));
    assert.ok(want.every((text) => /harbour/i.test(text)));
    assert.equal((await dbRows(dir, "WHERE text LIKE '%harb%'")).length > want.length, true, 'the held-back answer differed');
  });

  it('a query without matches says so with the trimmed query', async () => {
    await clearSearch();
    await (await search()).sendKeys('  zebra crossing ');
    await settled();
    await driver.findElement(By.xpath('//*[normalize-space()="No matches"]'));
    assert.equal(await t.text('.history-list .state-block-body'), 'Nothing saved contains “zebra crossing”.');
    await shots('no-matches');
    await t.axe('history no matches, dark');
    // The cards that come in with an answer are laid out in the first frame they are in (the
    // web view would skip a fresh content-visibility: auto card until it knows it is in sight).
    await t.js(`const list = document.querySelector('.history-list');
      window.__firstFrame = null;
      const watch = new MutationObserver(() => {
        const card = list.querySelector('.history-card');
        if (!card) return;
        watch.disconnect();
        requestAnimationFrame(() => (window.__firstFrame = card.firstElementChild.checkVisibility({ contentVisibilityAuto: true })));
      });
      watch.observe(list, { childList: true });`);
    await clearSearch();
    await settled();
    assert.equal((await cardTexts()).length, 200);
    assert.equal(await t.js('return window.__firstFrame'), true);
  });

  it('a card expands one at a time and its copy puts the text on the clipboard', async () => {
    const rows = await dbRows(dir, '', 10);
    // The longest of the first ten, so that two lines really cut it.
    const n = rows.reduce((best, r, i) => (r.text.length > rows[best].text.length ? i : best), 0) + 1;
    const textButton = () => card(n).findElement(By.css('.history-text'));
    const height = () => t.js(`return document.querySelector('.history-card:nth-child(${n}) .history-text-body').clientHeight`);
    const collapsed = await height();
    await (await textButton()).click();
    assert.equal(await (await textButton()).getAttribute('aria-expanded'), 'true');
    assert.ok((await height()) > collapsed, `expanded ${await height()} px, collapsed ${collapsed} px`);
    // Expanding another card collapses this one.
    const other = n === 1 ? 2 : 1;
    await card(other).findElement(By.css('.history-text')).click();
    assert.equal(await (await textButton()).getAttribute('aria-expanded'), 'false');
    await (await textButton()).click();
    assert.equal(await card(other).findElement(By.css('.history-text')).getAttribute('aria-expanded'), 'false');
    await shots('expanded');

    await card(n).findElement(By.css('[aria-label="Copy transcript"]')).click();
    await driver.wait(until.elementLocated(By.css(`.history-card:nth-child(${n}) [aria-label="Copied"]`)), 5000);
    await toastShown('Copied again');
    await eventually(async () => (await xclipOut()) === rows[n - 1].text, { describe: () => 'for the clipboard' });
    // The mark goes after 1.4 s.
    await driver.wait(until.elementLocated(By.css(`.history-card:nth-child(${n}) [aria-label="Copy transcript"]`)), 5000);
  });

  it('deletes the newest row through "Delete?" / Yes: gone from murmel.db, Recent refreshed', async () => {
    const [newest, second, third] = await dbRows(dir, '', 3);
    const first = card(1);
    assert.equal(await cardText(1), newest.text);
    await first.findElement(By.css('[aria-label="Delete transcript"]')).click();
    const confirm = await first.findElement(By.css('[role="group"][aria-label="Confirm transcript deletion"]'));
    assert.equal(await confirm.findElement(By.css('.history-confirm-word')).getText(), 'Delete?');
    // Opening another card's confirmation closes this one; "No" closes it too.
    await card(2).findElement(By.css('[aria-label="Delete transcript"]')).click();
    assert.equal((await first.findElements(By.css('[role="group"]'))).length, 0);
    await card(2).findElement(By.xpath('.//button[normalize-space()="No"]')).click();
    assert.equal((await driver.findElements(By.css('.history-confirm'))).length, 0);

    await first.findElement(By.css('[aria-label="Delete transcript"]')).click();
    await shots('delete-confirmation');
    await t.axe('history delete confirmation, dark');
    await card(1).findElement(By.xpath('.//button[normalize-space()="Yes"]')).click();
    await toastShown('Transcript deleted');
    await eventually(async () => (await cardTexts())[0] === second.text, { describe: () => 'for the card to go' });
    assert.equal((await cardTexts()).length, 199, 'removed here without asking again');
    const left = await dbRows(dir, `WHERE id = ${newest.id}`);
    assert.deepEqual(left, [], 'the row is gone from murmel.db');
    assert.equal((await dbRows(dir, '', 1000)).length, ROWS - 1);

    await t.showView('Record');
    await eventually(
      async () => JSON.stringify(await t.js(`return [...document.querySelectorAll('.recent-text')].map((e) => e.textContent)`)) ===
        JSON.stringify([second.text, third.text]),
      { describe: () => 'for Recent to show the two newest remaining rows' },
    );
    assert.equal(await t.text('.transcript-text'), second.text);
    await t.showView('History');
    await settled();
  });

  it('light theme: screenshots and no serious accessibility finding', async () => {
    await t.theme('light');
    try {
      await settled();
      await t.axe('history list, light');
      await t.screenshot('history-list-light-1100x760');
      await card(1).findElement(By.css('.history-text')).click();
      await t.screenshot('history-expanded-light-1100x760');
      await card(2).findElement(By.css('[aria-label="Delete transcript"]')).click();
      await t.axe('history delete confirmation, light');
      await t.screenshot('history-delete-confirmation-light-1100x760');
      await t.resize(760, 640);
      await t.screenshot('history-delete-confirmation-light-760x640');
      await t.resize(1100, 760);
      await card(2).findElement(By.xpath('.//button[normalize-space()="No"]')).click();
      const field = await search();
      await field.sendKeys('zebra');
      await settled();
      await t.axe('history no matches, light');
      await t.screenshot('history-no-matches-light-1100x760');
      await t.resize(760, 640);
      await t.screenshot('history-no-matches-light-760x640');
      await clearSearch();
      await settled();
      await t.screenshot('history-list-light-760x640');
      await t.resize(1100, 760);
    } finally {
      await t.theme('dark');
    }
  });
});

describe('History view, nothing saved yet', { skip }, () => {
  let driver;
  const dir = dataDir();
  const t = pageTools(() => driver);

  before(async () => {
    driver = await startShownApp();
    // The sidebar may still be settling into the new window size.
    await eventually(() => t.showView('History').then(() => true, () => false), {
      timeout: 45000,
      describe: () => 'to show History',
    });
  });

  after(async () => {
    await driver?.quit();
  });

  it('says "No transcripts yet" with the hotkey; screenshots and axe in both themes', async () => {
    await driver.wait(until.elementLocated(By.xpath('//*[normalize-space()="No transcripts yet"]')), 5000);
    assert.equal(
      await t.text('.history-list .state-block-body'),
      'Press Ctrl + Alt + Space and talk. Everything you dictate is saved here.',
    );
    for (const theme of ['dark', 'light']) {
      await t.theme(theme);
      await t.axe(`history empty, ${theme}`);
      await t.screenshot(`history-empty-${theme}-1100x760`);
      await t.resize(760, 640);
      await t.screenshot(`history-empty-${theme}-760x640`);
      await t.resize(1100, 760);
    }
    await t.theme('dark');
  });
});
