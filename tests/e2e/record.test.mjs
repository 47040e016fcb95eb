// The Record view and the capture bar in the real app: a dictation from the orb with the real
// microphone (peers), engine and clipboard, watched as a person sees it (state line, timer,
// bars on the canvas, transcript, Recent row); Copy; Escape cancelling; the push-to-talk hint;
// the model menu writing the settings file. Screenshots and axe-core in both themes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { By, Key, until } from 'selenium-webdriver';

import { dataDir, eventually, readLog, readSettings, settings, sleep, xclipOut, xdotool } from './app_helpers.mjs';
import { bridgeCall } from './driver.mjs';
import { pageTools, startShownApp } from './view_helpers.mjs';

const APP = process.env.MURMEL_APP;
const ENGINE = process.env.MURMEL_WHISPER_CLI && process.env.MURMEL_TEST_MODEL;
const PEERS = process.env.MURMEL_E2E_NOTIFICATIONS && process.env.PULSE_SERVER;
const SPEECH_SECONDS = Number(process.env.MURMEL_E2E_SPEECH_SECONDS ?? 3);
const skip = !APP
  ? 'the murmel executable is not built'
  : !ENGINE
    ? 'engine not set up (eval "$(scripts/engine env)")'
    : !PEERS
      ? 'peers not running (run through tests/e2e/run)'
      : false;

describe('Record view', { skip }, () => {
  let driver;
  const dir = dataDir();
  const t = pageTools(() => driver);
  const orb = () => driver.findElement(By.css('.record-button'));
  const stateWord = () => t.text('.record-state');

  // Levels the page received since the last reset (each is one 50 ms reading).
  const levels = () => t.js('return window.__levels');
  const resetLevels = () => t.js('window.__levels = 0');
  const waitSpeech = () =>
    eventually(async () => (await levels()) >= SPEECH_SECONDS * 20 + 15, {
      timeout: 30000,
      describe: () => 'for the speech to be captured',
    });

  // Pixels of the waveform canvas that are not fully transparent, and the tallest bar found.
  const canvasInk = () =>
    t.js(`const c = document.querySelector('.waveform-canvas');
          if (!c.width || !c.height) return { ink: 0, tallest: 0, height: c.height, shown: c.clientHeight, state: c.parentElement.dataset.state, seen: document.visibilityState }; // still opening
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          let ink = 0, top = c.height;
          for (let i = 3; i < d.length; i += 4) if (d[i] > 0) { ink++; top = Math.min(top, Math.floor((i >> 2) / c.width)); }
          return { ink, tallest: ink ? c.height - 2 * top : 0, height: c.height, shown: c.clientHeight,
                   levels: window.__levels, peak: document.querySelector('.waveform-readout b').textContent,
                   seen: document.visibilityState };`);

  // A take the app ended because no audio came in time. On a machine loaded far beyond its
  // cores, ffmpeg can take seconds to start and the sound server to hand over the first samples:
  // the strip then stays flat and the take ends on its own. Said plainly when it happens, instead
  // of as a missing bar or a wrong button name.
  const starved = () => {
    const stall = readLog(dir).find((e) => e.event === 'record_stalled');
    return stall ? `the microphone gave no audio in time (log: ${stall.line}); the sound chain was starved (load: ${fs.readFileSync('/proc/loadavg', 'utf8').trim()})` : '';
  };

  before(async () => {
    driver = await startShownApp({ script: 90000 });
    await t.js(`window.__levels = 0; window.murmel.on('rec:level', () => window.__levels++);`);
  });

  after(async () => {
    await driver?.quit();
  });

  it('idle: Ready, the timer at zero, the empty state; screenshots', async () => {
    assert.equal(await stateWord(), 'Ready');
    assert.equal(await t.text('.record-timer'), '00:00.0');
    assert.equal(await orb().getAttribute('aria-label'), 'Start recording');
    assert.equal(await orb().getAttribute('title'), 'Dictate (Ctrl + Alt + Space)');
    assert.equal(await t.text('.record-hint'), 'Ctrl + Alt + SpacePress to start');
    await driver.findElement(By.xpath('//*[normalize-space()="Nothing dictated yet"]'));
    await t.screenshot('record-idle-dark-1100x760');
    await t.axe('record idle, dark');
    await t.resize(760, 640);
    await t.screenshot('record-idle-dark-760x640');
    await t.resize(1100, 760);
  });

  it('dictates from the orb: Recording with a moving timer and bars, then Transcribing, then the transcript', async () => {
    await t.watchText('state', '.record-state');
    await resetLevels();
    await orb().click();
    await eventually(async () => (await stateWord()) === 'Recording', { describe: () => 'for Recording' });
    assert.equal(await orb().getAttribute('aria-label'), 'Stop recording', starved() || undefined);
    assert.equal(await t.text('.record-hint'), 'Ctrl + Alt + SpacePress to stop', starved() || undefined);
    // While the speech plays, the strip draws bars well above the flat 2-pixel line and the
    // capture bar's meter follows the levels too.
    let ink;
    let meter;
    let strip = false;
    let bars = false;
    await eventually(
      async () => {
        strip ||= (ink = await canvasInk()).tallest > 10;
        meter = await t.js(
          `return [...document.querySelectorAll('.input-meter-bar')].map((b) => b.style.transform)`,
        );
        bars ||= meter.some((s) => s !== 'scaleY(0.08)');
        return strip && bars;
      },
      // The sound server may take a while to feed the first speech into a new recording.
      { timeout: 45000, interval: 50, describe: () => `strip ${JSON.stringify(ink)}, meter ${meter}; ${starved()}` },
    );
    const first = await t.text('.record-timer');
    await sleep(600);
    const second = await t.text('.record-timer');
    assert.notEqual(first, second, 'the timer moves while recording');
    await t.screenshot('record-recording-dark-1100x760');
    await t.resize(760, 640);
    await t.screenshot('record-recording-dark-760x640');
    await t.resize(1100, 760);
    await waitSpeech();

    await orb().click();
    await eventually(async () => (await stateWord()) === 'Ready', {
      timeout: 60000,
      describe: () => 'for the dictation to end',
    });
    // The watcher notes texts on animation frames, which come seldom under Xvfb: give it time to
    // note the word just read.
    let seen = [];
    await eventually(
      async () => {
        seen = (await t.seen('state')).filter(Boolean);
        return seen.at(-1) === 'Ready';
      },
      { timeout: 5000, describe: () => `for the watcher to note Ready: ${JSON.stringify(seen)}` },
    );
    assert.deepEqual(seen.slice(seen.indexOf('Recording')), ['Recording', 'Transcribing', 'Ready']);

    const history = await bridgeCall(driver, 'GetHistory', '', 2);
    assert.equal(history.ok, true);
    const row = history.value[0];
    assert.ok(row && row.text.trim() !== '', JSON.stringify(history.value));
    await eventually(async () => (await t.text('.transcript-text')) === row.text, {
      describe: () => 'for the transcript in the panel',
    });
    assert.equal(await xclipOut(), row.text);
    const rows = await t.js(`return [...document.querySelectorAll('.recent-text')].map((e) => e.textContent)`);
    assert.deepEqual(rows, [row.text]);
    const meta = await t.text('.transcript-meta');
    assert.match(meta, new RegExp(`^\\d\\d:\\d\\d.* · ${row.words} words · ${(row.durationMs / 1000).toFixed(1)}s · `));
    // Frozen after the stop: the timer no longer moves.
    const frozen = await t.text('.record-timer');
    await sleep(300);
    assert.equal(await t.text('.record-timer'), frozen);
    assert.notEqual(frozen, '00:00.0');
    await t.screenshot('record-transcript-dark-1100x760');
    await t.resize(760, 640);
    await t.screenshot('record-transcript-dark-760x640');
    await t.resize(1100, 760);
  });

  it('Copy puts the transcript on the clipboard and reads Copied', async () => {
    const text = await t.text('.transcript-text');
    // Another program owns the clipboard first (-quiet keeps xclip in the foreground).
    const file = path.join(process.env.MURMEL_E2E_TMP, 'other-clip.txt');
    fs.writeFileSync(file, 'something else');
    const other = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-i', file], { stdio: 'ignore' });
    after(() => other.kill());
    await eventually(async () => (await xclipOut().catch(() => '')) === 'something else');
    await driver.findElement(By.xpath('//button[normalize-space()="Copy"]')).click();
    await driver.wait(until.elementLocated(By.xpath('//button[normalize-space()="Copied"]')), 5000);
    await eventually(async () => (await xclipOut()) === text, { describe: () => 'for the clipboard' });
    // The mark goes back after 1.5 s.
    await driver.wait(until.elementLocated(By.xpath('//button[normalize-space()="Copy"]')), 5000);
  });

  it('Escape cancels a recording on the Record view and saves nothing', async () => {
    const before = (await bridgeCall(driver, 'GetStats')).value.recordings;
    const clicked = Date.now();
    await orb().click();
    await eventually(async () => (await stateWord()) === 'Recording');
    await resetLevels();
    await eventually(async () => (await levels()) > 10);
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await eventually(async () => (await stateWord()) === 'Ready', { describe: () => 'for the cancel' });
    const span = Date.now() - clicked;
    await sleep(500);
    assert.equal((await bridgeCall(driver, 'GetStats')).value.recordings, before);
    // The timer stays on the take that just ended, the cancelled one, however long the
    // transcript above it took: frozen, above zero, and no longer than the test saw it run.
    const [mm, ss, tenths] = (await t.text('.record-timer')).split(/[:.]/).map(Number);
    const shown = (mm * 60 + ss) * 1000 + tenths * 100;
    assert.ok(shown > 0 && shown <= span, `timer ${shown} ms for a take inside ${span} ms`);
  });

  it('light theme: screenshots and no serious accessibility finding', async () => {
    await t.theme('light');
    await t.axe('record with a transcript, light');
    await t.screenshot('record-transcript-light-1100x760');
    await t.resize(760, 640);
    await t.screenshot('record-transcript-light-760x640');
    await t.resize(1100, 760);
    await t.theme('dark');
    await t.axe('record with a transcript, dark');
  });

  it('a push-to-talk dictation through the held hotkey reads "Release to stop"', async () => {
    const cfg = readSettings(dir);
    assert.deepEqual(await bridgeCall(driver, 'SetConfig', { ...cfg, hotkeyMode: 'push' }), { ok: true, value: null });
    await driver.navigate().refresh(); // the page reads the settings again
    await driver.wait(until.elementLocated(By.xpath('//*[normalize-space()="Hold to talk"]')), 20000);
    await xdotool('keydown', cfg.hotkey);
    try {
      await eventually(async () => (await stateWord()) === 'Recording');
      assert.equal(await t.text('.record-hint'), 'Ctrl + Alt + SpaceRelease to stop');
    } finally {
      await xdotool('keyup', cfg.hotkey);
    }
    await eventually(async () => (await stateWord()) === 'Ready', { timeout: 60000 });
    await bridgeCall(driver, 'SetConfig', { ...cfg, hotkeyMode: 'toggle' });
  });

  it("the capture bar's model menu writes modelPath to the settings file", async () => {
    const models = (await bridgeCall(driver, 'ListModels')).value;
    const other = models.find((m) => m.path !== process.env.MURMEL_TEST_MODEL);
    assert.ok(other, `a second model file next to the test model: ${JSON.stringify(models)}`);
    const button = driver.findElement(By.css('[aria-label^="Model: "]'));
    assert.equal(await button.getAttribute('aria-label'), `Model: ${path.basename(process.env.MURMEL_TEST_MODEL)}`);
    await button.click();
    await driver
      .findElement(By.xpath(`//*[@role="menuitemradio"][.//*[normalize-space()="${path.basename(other.path)}"]]`))
      .click();
    await eventually(() => readSettings(dir).modelPath === other.path, {
      describe: () => JSON.stringify(readSettings(dir)),
    });
    await eventually(
      async () => (await button.getAttribute('aria-label')) === `Model: ${path.basename(other.path)}`,
    );
  });
});
