// The whole app on real parts: the murmel executable in WebKitGTK under Xvfb, the private session
// bus, a private PulseAudio whose microphone speaks (tests/e2e/peers.cpp), ffmpeg capture, the
// real whisper.cpp engine with the test model, the X clipboard, a notification daemon on the bus,
// the tray over D-Bus and the global hotkey through XTest.
//
// One WebDriver session carries the cases that can share an app (dictation from the page, the
// tray and the hotkey, the settings rollback, a second launch); quitting from the tray and a
// failed start-up need the app's own exit status, so they launch it directly.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';

import { bridgeCall } from './driver.mjs';
import {
  Tray,
  dataDir,
  eventually,
  launch,
  notifications,
  previousInstanceEnded,
  readLog,
  readSettings,
  settings,
  sleep,
  suiteFolder,
  waitExit,
  windowVisible,
  writeSettings,
  xclipOut,
  xdotool,
} from './app_helpers.mjs';
import { startFreshApp } from './view_helpers.mjs';

const APP = process.env.MURMEL_APP;
const ENGINE = process.env.MURMEL_WHISPER_CLI && process.env.MURMEL_TEST_MODEL;
const PEERS = process.env.MURMEL_E2E_NOTIFICATIONS && process.env.PULSE_SERVER;
// A chord the peers hold as "another program" (tests/e2e/run passes it to murmel-e2e-peers).
const TAKEN = process.env.MURMEL_E2E_TAKEN_HOTKEY;
// Seconds of speech the microphone plays to each recording.
const SPEECH_SECONDS = Number(process.env.MURMEL_E2E_SPEECH_SECONDS ?? 3);

const skipAll = !APP ? 'the murmel executable is not built' : false;
const skipSession = skipAll || (!ENGINE
  ? 'engine not set up (eval "$(scripts/engine env)")'
  : !PEERS ? 'peers not running (run through tests/e2e/run)' : false);

const EVENTS = ['rec:state', 'rec:level', 'rec:result', 'rec:error', 'rec:start-source'];

// Collapses the page's event list: runs of "rec:level" become one entry, states show their word.
function shape(events) {
  const out = [];
  for (const [name, payload] of events) {
    const label = name === 'rec:state' ? `state:${payload}` : name;
    if (label === 'rec:level' && out.at(-1) === 'rec:level') continue;
    out.push(label);
  }
  return out;
}

describe('murmel app (one session)', { skip: skipSession }, () => {
  let driver;
  const dir = dataDir();
  let tray;

  const pageEvents = () => driver.executeScript('return window.__murmelEvents.slice()');
  const clearEvents = () => driver.executeScript('window.__murmelEvents.length = 0');
  const levelCount = async () =>
    driver.executeScript(`return window.__murmelEvents.filter((e) => e[0] === 'rec:level').length`);

  // Waits until the microphone has played the whole speech into the recording (one level per
  // 50 ms of captured audio, plus the sound server's feed start).
  const waitSpeechCaptured = () =>
    eventually(async () => (await levelCount()) >= SPEECH_SECONDS * 20 + 15, {
      timeout: 30000,
      describe: () => 'for the speech to be captured',
    });

  // Waits for the end of a dictation: its result, then "idle".
  async function waitDictationEnd() {
    return eventually(
      async () => {
        const ev = await pageEvents();
        const r = ev.findIndex(([n]) => n === 'rec:result');
        if (r < 0) return null;
        return ev.slice(r).some(([n, p]) => n === 'rec:state' && p === 'idle') ? ev : null;
      },
      { timeout: 60000, describe: () => 'for the dictation to end' },
    );
  }

  // What every transcribed dictation must deliver: result shape, clipboard, history row,
  // notification.
  async function expectDelivered(result, notesBefore) {
    assert.equal(result.status, 'transcribed', JSON.stringify(result));
    assert.equal(typeof result.text, 'string');
    assert.notEqual(result.text.trim(), '');
    assert.equal('error' in result, false);
    assert.equal(result.meta.clipboardCopied, true);
    assert.equal('audioPath' in result.meta, false);
    // The clip holds at least the speech the microphone played.
    assert.ok(result.meta.durationMs >= SPEECH_SECONDS * 1000, `durationMs ${result.meta.durationMs}`);

    assert.equal(await xclipOut(), result.text);

    const history = await bridgeCall(driver, 'GetHistory', '', 10);
    assert.equal(history.ok, true, history.error);
    const row = history.value[0];
    assert.equal(row.text, result.text);
    assert.equal(row.durationMs, result.meta.durationMs);
    assert.ok(row.words > 0);
    assert.match(row.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

    const note = await eventually(
      () => notifications().slice(notesBefore).find((n) => n.summary === 'Copied to clipboard'),
      { timeout: 10000, describe: () => JSON.stringify(notifications()) },
    );
    assert.equal(note.app_name, 'murmel');
    assert.notEqual(note.body, '');
    return row;
  }

  before(async () => {
    driver = await startFreshApp({ script: 90000 });
    await driver.executeScript(
      `window.__murmelEvents = [];
       for (const name of arguments[0]) {
         window.murmel.on(name, (payload) => window.__murmelEvents.push([name, payload]));
       }`,
      EVENTS,
    );
    tray = await eventually(() => new Tray().connect().catch(() => null), {
      describe: () => 'for the tray on the bus',
    });
  });

  after(async () => {
    await driver?.quit();
  });

  it('starts hidden behind its tray, with the hotkey registered', async () => {
    const log = readLog(dir);
    assert.equal(log[0].event, 'startup');
    const names = log.map((e) => e.event);
    assert.ok(names.includes('tray_ready'), names.join(' '));
    const reg = await eventually(() => readLog(dir).find((e) => e.event === 'hotkey_registered'));
    assert.deepEqual(reg.pairs, { combo: 'ctrl+alt+space', mode: 'toggle' });
    assert.deepEqual(readLog(dir).filter((e) => e.event === 'error').map((e) => e.line), []);

    const items = await tray.items();
    assert.deepEqual(
      items.map((i) => i.label || i.type),
      ['Show window', 'Start dictation', 'separator', 'Quit'],
    );
    assert.equal(await tray.property('Title'), 'murmel \u00b7 ctrl+alt+space');
    assert.equal(await windowVisible('murmel'), false);
    assert.equal(await driver.executeScript('return document.visibilityState'), 'hidden');
    assert.deepEqual(await bridgeCall(driver, 'IsRecording'), { ok: true, value: false });
  });

  it('dictates from the page: events in order, result, clipboard, history, notification', async () => {
    const notesBefore = notifications().length;
    await clearEvents();
    assert.deepEqual(await bridgeCall(driver, 'StartRecording'), { ok: true, value: null });
    assert.deepEqual(await bridgeCall(driver, 'IsRecording'), { ok: true, value: true });
    // A second start is refused by the controller while recording.
    const again = await bridgeCall(driver, 'StartRecording');
    assert.equal(again.ok, false);
    await eventually(async () => (await tray.property('Title')).endsWith(' \u00b7 recording'));
    await waitSpeechCaptured();

    const stop = await bridgeCall(driver, 'StopRecording');
    assert.equal(stop.ok, true, stop.error);
    const events = await waitDictationEnd();
    assert.deepEqual(shape(events), [
      'state:started', 'rec:level', 'state:stopped', 'state:transcribing', 'rec:result', 'state:idle',
    ]);
    for (const [name, payload] of events) {
      if (name === 'rec:level') assert.ok(typeof payload === 'number' && payload <= 0, `level ${payload}`);
    }
    const result = events.find(([n]) => n === 'rec:result')[1];
    assert.deepEqual(result, stop.value);
    await expectDelivered(result, notesBefore);

    const stats = await bridgeCall(driver, 'GetStats');
    assert.equal(stats.ok, true);
    assert.equal(stats.value.recordings, 1);
    // Stopping again while idle: the controller's refusal, no events.
    await clearEvents();
    const idle = await bridgeCall(driver, 'StopRecording');
    assert.equal(idle.ok, false);
    assert.deepEqual(await pageEvents(), []);
  });

  it('dictates from the tray menu through D-Bus', async () => {
    const notesBefore = notifications().length;
    await clearEvents();
    await tray.click('Start dictation');
    await eventually(async () => (await bridgeCall(driver, 'IsRecording')).value === true);
    // The menu follows the state: the item now stops.
    await eventually(async () => (await tray.items()).some((i) => i.label === 'Stop dictation'));
    await waitSpeechCaptured();
    await tray.click('Stop dictation');
    const events = await waitDictationEnd();
    assert.deepEqual(shape(events), [
      'state:started', 'rec:level', 'state:stopped', 'state:transcribing', 'rec:result', 'state:idle',
    ]);
    const result = events.find(([n]) => n === 'rec:result')[1];
    await expectDelivered(result, notesBefore);
    await eventually(async () => (await tray.items()).some((i) => i.label === 'Start dictation'));
    assert.equal(await tray.property('Title'), 'murmel \u00b7 ctrl+alt+space');
  });

  it('rolls a hotkey change back when another program holds the new hotkey', { skip: !TAKEN && 'no chord held' }, async () => {
    const notesBefore = notifications().length;
    const before = readSettings(dir);
    const wanted = { ...before, hotkey: TAKEN, silenceThresholdDb: -45, uiScale: 1.2, keepAudio: false };
    const r = await bridgeCall(driver, 'SetConfig', wanted);
    assert.equal(r.ok, false);
    assert.match(r.error, /register hotkey/);
    // The file names the previous hotkey with the other new values.
    assert.deepEqual(readSettings(dir), { ...wanted, hotkey: before.hotkey });
    const got = await bridgeCall(driver, 'GetConfig');
    assert.deepEqual(got.value, { ...wanted, hotkey: before.hotkey });

    const failed = readLog(dir).filter((e) => e.event === 'hotkey_change_failed');
    assert.equal(failed.length, 1);
    assert.equal(failed[0].pairs.rollback, 'previous_registration_restored');
    assert.ok(readLog(dir).some((e) => e.event === 'toast_posted' && e.pairs.kind === 'hotkey_change_error'));
    const note = await eventually(() =>
      notifications().slice(notesBefore).find((n) => n.body.includes('Hotkey change failed')),
    );
    assert.equal(note.body, 'Hotkey change failed. The previous hotkey is still active.');
    // The tray keeps working and shows no "Hotkey unavailable": the previous hotkey is live.
    assert.equal((await tray.items()).some((i) => i.label === 'Hotkey unavailable' && i.visible), false);
  });

  it('dictates through the global hotkey (press to start, press to stop)', async () => {
    const notesBefore = notifications().length;
    await clearEvents();
    await xdotool('key', 'ctrl+alt+space');
    await eventually(async () => (await bridgeCall(driver, 'IsRecording')).value === true, {
      describe: () => 'for the hotkey to start a recording',
    });
    await waitSpeechCaptured();
    await xdotool('key', 'ctrl+alt+space');
    const events = await waitDictationEnd();
    assert.deepEqual(shape(events), [
      'state:started', 'rec:level', 'state:stopped', 'state:transcribing', 'rec:result', 'state:idle',
    ]);
    const result = events.find(([n]) => n === 'rec:result')[1];
    await expectDelivered(result, notesBefore);
    const history = await bridgeCall(driver, 'GetHistory', '', 10);
    assert.equal(history.value.length, 3);
  });

  it('copies and deletes history rows', async () => {
    const rows = (await bridgeCall(driver, 'GetHistory', '', 10)).value;
    const oldest = rows.at(-1);
    assert.deepEqual(await bridgeCall(driver, 'CopyTranscript', oldest.id), { ok: true, value: null });
    assert.equal(await xclipOut(), oldest.text);
    assert.ok(readLog(dir).some((e) => e.event === 'transcript_copied' && e.pairs.history_id === String(oldest.id)));

    const missing = await bridgeCall(driver, 'CopyTranscript', 999999);
    assert.equal(missing.ok, false);
    const logged = readLog(dir).find((e) => e.event === 'error' && e.pairs.stage === 'copy_transcript_lookup');
    assert.equal(logged.pairs.history_id, '999999');

    assert.deepEqual(await bridgeCall(driver, 'DeleteTranscript', oldest.id), { ok: true, value: null });
    const after = (await bridgeCall(driver, 'GetHistory', '', 10)).value;
    assert.deepEqual(after.map((r) => r.id), rows.slice(0, -1).map((r) => r.id));
    assert.equal((await bridgeCall(driver, 'GetStats')).value.recordings, rows.length - 1);
  });

  it('applies settings: an unchanged hotkey is left alone, a new one replaces the old', async () => {
    const cfg = readSettings(dir);
    assert.deepEqual(await bridgeCall(driver, 'SetConfig', { ...cfg, language: 'auto' }), { ok: true, value: null });
    let saved = readLog(dir).filter((e) => e.event === 'config_saved').at(-1);
    assert.deepEqual(saved.pairs, {
      hotkey: 'unchanged', hotkey_mode: 'toggle', language: 'auto', auto_paste: 'false',
      silence_threshold_db: String(cfg.silenceThresholdDb),
    });

    // A hotkey the parser refuses changes nothing.
    const bad = await bridgeCall(driver, 'SetConfig', { ...cfg, hotkey: 'ctrl+nokey' });
    assert.equal(bad.ok, false);
    assert.ok(readLog(dir).some((e) => e.event === 'config_rejected'));
    assert.equal(readSettings(dir).hotkey, 'ctrl+alt+space');

    assert.deepEqual(await bridgeCall(driver, 'SetConfig', { ...cfg, hotkey: 'ctrl+alt+j' }), { ok: true, value: null });
    const reg = readLog(dir).filter((e) => e.event === 'hotkey_registered').at(-1);
    assert.deepEqual(reg.pairs, { combo: 'ctrl+alt+j', mode: 'toggle', source: 'config' });
    saved = readLog(dir).filter((e) => e.event === 'config_saved').at(-1);
    assert.equal(saved.pairs.hotkey, 'applied');
    await eventually(async () => (await tray.property('Title')) === 'murmel \u00b7 ctrl+alt+j');

    // The old chord is free again and does nothing; the new one starts a recording, which the
    // page cancels.
    await clearEvents();
    await xdotool('key', 'ctrl+alt+space');
    await sleep(500);
    assert.deepEqual(await bridgeCall(driver, 'IsRecording'), { ok: true, value: false });
    await xdotool('key', 'ctrl+alt+j');
    await eventually(async () => (await bridgeCall(driver, 'IsRecording')).value === true);
    assert.deepEqual(await bridgeCall(driver, 'CancelRecording'), { ok: true, value: null });
    await eventually(async () => shape(await pageEvents()).at(-1) === 'state:idle');
    assert.deepEqual(shape(await pageEvents()).filter((s) => s !== 'rec:level'), [
      'state:started', 'state:cancelled', 'state:idle',
    ]);
  });

  it('dictates push-to-talk: hold the keys to record, let go to transcribe', async () => {
    const notesBefore = notifications().length;
    const cfg = readSettings(dir);
    assert.deepEqual(await bridgeCall(driver, 'SetConfig', { ...cfg, hotkeyMode: 'push' }), { ok: true, value: null });
    const reg = readLog(dir).filter((e) => e.event === 'hotkey_registered').at(-1);
    assert.deepEqual(reg.pairs, { combo: cfg.hotkey, mode: 'push', source: 'config' });

    await clearEvents();
    await xdotool('keydown', cfg.hotkey);
    try {
      await eventually(async () => (await bridgeCall(driver, 'IsRecording')).value === true);
      await waitSpeechCaptured();
    } finally {
      await xdotool('keyup', cfg.hotkey);
    }
    const events = await waitDictationEnd();
    assert.deepEqual(shape(events), [
      'rec:start-source', 'state:started', 'rec:level', 'state:stopped', 'state:transcribing',
      'rec:result', 'state:idle',
    ]);
    assert.equal(events[0][1], 'push');
    await expectDelivered(events.find(([n]) => n === 'rec:result')[1], notesBefore);
  });

  it('a second launch shows the first window and ends with status 0', async () => {
    assert.equal(await windowVisible('murmel'), false);
    const second = launch(APP);
    const r = await waitExit(second);
    assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
    await eventually(() => windowVisible('murmel'), { describe: () => 'for the window to show' });
    await eventually(async () => (await driver.executeScript('return document.visibilityState')) === 'visible');
    // The second process started nothing: one startup in the log.
    assert.equal(readLog(dir).filter((e) => e.event === 'startup').length, 1);
  });
});

describe('murmel app (own launches)', { skip: skipAll }, () => {
  const root = suiteFolder('app-');
  // Each launch must be the first instance.
  beforeEach(previousInstanceEnded);

  it('Quit in the tray ends the app with status 0 after the shutdown sequence', async () => {
    const home = path.join(root, 'quit');
    const dir = dataDir(home);
    writeSettings(dir, settings());
    const app = launch(APP, { env: { XDG_DATA_HOME: home } });
    try {
      await eventually(() => readLog(dir).some((e) => e.event === 'hotkey_registered'), {
        timeout: 20000,
        describe: () => app.stderr(),
      });
      const tray = await eventually(() => new Tray().connect().catch(() => null));
      await tray.click('Quit');
      const r = await waitExit(app);
      assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
    } finally {
      app.child.kill('SIGKILL');
    }
    const names = readLog(dir).map((e) => e.event);
    assert.deepEqual(names.slice(-2), ['tray_exit', 'shutdown'], names.join(' '));
  });

  it('a hotkey held by another program at start-up: the app runs without it and dictates from the tray', { skip: (!TAKEN || !ENGINE || !PEERS) && 'no held chord, engine or peers' }, async () => {
    const home = path.join(root, 'taken');
    const dir = dataDir(home);
    writeSettings(dir, settings({ hotkey: TAKEN }));
    const notesBefore = notifications().length;
    const app = launch(APP, { env: { XDG_DATA_HOME: home } });
    try {
      const failure = await eventually(
        () => readLog(dir).find((e) => e.event === 'error' && e.pairs.stage === 'hotkey_register'),
        { timeout: 20000, describe: () => app.stderr() },
      );
      assert.match(failure.pairs.message, /^register_hotkey_"ctrl\+alt\+k":/);
      assert.equal(readLog(dir).some((e) => e.event === 'hotkey_registered'), false);
      const note = await eventually(() =>
        notifications().slice(notesBefore).find((n) => n.body.startsWith('Global hotkey unavailable: ')),
      );
      assert.equal(note.app_name, 'murmel');

      const tray = await eventually(() => new Tray().connect().catch(() => null));
      const items = await eventually(async () => {
        const list = await tray.items();
        return list.length === 5 ? list : null;
      });
      assert.deepEqual(items.map((i) => i.label || i.type), [
        'Show window', 'Start dictation', 'separator', 'Quit', 'Hotkey unavailable',
      ]);
      assert.equal(items[4].enabled, false);

      // Dictation still works from the tray.
      await tray.click('Start dictation');
      await eventually(() => readLog(dir).some((e) => e.event === 'record_start'));
      await sleep((SPEECH_SECONDS + 0.75) * 1000);
      await tray.click('Stop dictation');
      const res = await eventually(() => readLog(dir).find((e) => e.event === 'pipeline_result'), {
        timeout: 60000,
      });
      assert.equal(res.pairs.status, 'transcribed', res.line);

      app.child.kill('SIGTERM'); // the host quits as from the tray
      const r = await waitExit(app);
      assert.deepEqual([r.code, r.signal], [0, null], r.stderr);
    } finally {
      app.child.kill('SIGKILL');
    }
  });

  it('an unwritable data folder ends start-up with the error box and status 1', async () => {
    const file = path.join(root, 'not-a-folder');
    fs.writeFileSync(file, '');
    const app = launch(APP, { env: { XDG_DATA_HOME: path.join(file, 'data') } });
    try {
      // The error box: a modal dialog titled "murmel"; Return presses its button.
      const { stdout } = await xdotool('search', '--sync', '--onlyvisible', '--name', '^murmel$');
      const box = stdout.trim().split('\n')[0];
      await xdotool('windowfocus', '--sync', box);
      await xdotool('key', '--clearmodifiers', 'Return');
      const r = await waitExit(app);
      assert.deepEqual([r.code, r.signal], [1, null], r.stderr);
      assert.match(r.stderr, /^murmel could not start \(log_open\): .+/m);
    } finally {
      app.child.kill('SIGKILL');
    }
  });
});
