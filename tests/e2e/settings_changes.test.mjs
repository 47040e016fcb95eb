// Settings changes from the page arrive on a pool of workers. Many at once, each with its own
// hotkey, must leave one consistent result: the hotkey that is live (the tray's title, the chord
// that actually starts a recording) is the one config.json names, and the others are free.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {after, before, describe, it} from 'node:test';

import {dataDir, eventually, readLog, readSettings, settings, sleep, Tray, xdotool} from './app_helpers.mjs';
import {bridgeCall} from './driver.mjs';
import {startFreshApp} from './view_helpers.mjs';

const APP = process.env.MURMEL_APP;
const skip = !APP                 ? 'the murmel executable is not built' :
    !process.env.MURMEL_WEBDRIVER ? 'run through tests/e2e/run' :
                                    false;

// Free chords (the one the test peers hold as "another program" is left out).
const CHORDS = ['ctrl+alt+j', 'ctrl+alt+l', 'ctrl+alt+m', 'ctrl+alt+o', 'ctrl+alt+u', 'ctrl+alt+y']
    .filter((c) => c !== process.env.MURMEL_E2E_TAKEN_HOTKEY);

describe('murmel settings changes at once', {skip}, () => {
  let driver;
  let tray;
  const dir = dataDir();

  before(async () => {
    driver = await startFreshApp({script: 90000});
    tray = await eventually(() => new Tray().connect().catch(() => null), {
      describe: () => 'for the tray on the bus',
    });
  });

  after(async () => {
    await driver?.quit();
  });

  it('ends with the live hotkey equal to the file', async () => {
    const base = readSettings(dir);
    for (let round = 0; round < 4; round++) {
      // Every change at once from the page, in a different order each round.
      const order = CHORDS.map((_, i) => CHORDS[(i + round) % CHORDS.length]);
      const changes = order.map((hotkey, i) => ({...base, hotkey, uiScale: 1 + i / 10}));
      const outcomes = await driver.executeAsyncScript(
          `const done = arguments[arguments.length - 1];
         Promise.allSettled(arguments[0].map((c) => window.murmel.call('SetConfig', c)))
           .then((all) => done(all.map((r) => r.status === 'fulfilled' ? 'ok' : String(r.reason))));`,
          changes,
      );
      assert.deepEqual(outcomes, changes.map(() => 'ok'));

      const file = readSettings(dir);
      assert.ok(CHORDS.includes(file.hotkey), file.hotkey);
      // The file holds one change whole, not a mix of two.
      assert.deepEqual(file, changes.find((c) => c.hotkey === file.hotkey));
      const registered = readLog(dir).filter((e) => e.event === 'hotkey_registered').at(-1);
      assert.equal(registered.pairs.combo, file.hotkey);
      assert.deepEqual((await bridgeCall(driver, 'GetConfig')).value, file);
      await eventually(
          async () => (await tray.property('Title')) === `murmel \u00b7 ${file.hotkey}`, {
            describe: () => `for the tray to show ${file.hotkey}`,
          });
    }

    // The grab is the file's chord, and only that one.
    const file = readSettings(dir);
    for (const other of CHORDS.filter((c) => c !== file.hotkey).slice(0, 2)) {
      await xdotool('key', other);
    }
    await sleep(500);
    assert.deepEqual(await bridgeCall(driver, 'IsRecording'), {ok: true, value: false});
    await xdotool('key', file.hotkey);
    await eventually(async () => (await bridgeCall(driver, 'IsRecording')).value === true, {
      describe: () => `for ${file.hotkey} to start a recording`,
    });
    assert.deepEqual(await bridgeCall(driver, 'CancelRecording'), {ok: true, value: null});
  });
});
