// The whole app in a Wayland session, on real compositors started here: sway (headless; wlroots:
// data-control and the virtual keyboard) and weston (on the suite's X server; neither protocol).
// murmel runs on GTK's Wayland backend with the suite's real peers (speaking microphone, engine,
// notification daemon); dictation is toggled by second launches with --toggle, as a desktop
// shortcut would, while another client's window holds the keyboard focus.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { before, describe, it } from 'node:test';

import {
  Tray,
  dataDir,
  eventually,
  launch,
  notifications,
  previousInstanceEnded,
  readLog,
  settings,
  sleep,
  suiteFolder,
  waitExit,
  writeSettings,
} from './app_helpers.mjs';
import { suiteNeeds } from './suite_env.mjs';

const run = promisify(execFile);
const APP = process.env.MURMEL_APP;
const SPEECH_SECONDS = Number(process.env.MURMEL_E2E_SPEECH_SECONDS ?? 3);
const BUILD = APP ? path.dirname(APP) : '';
const KEY_TARGET = path.join(BUILD, 'tests/wayland/wayland_key_target');
const SEAT_KEYBOARD = path.join(BUILD, 'tests/wayland/wayland-seat-keyboard');

function have(program) {
  return (process.env.PATH ?? '').split(':').some((d) => fs.existsSync(path.join(d, program)));
}
const missing =
  suiteNeeds({ engine: true, peers: ['MURMEL_E2E_NOTIFICATIONS', 'PULSE_SERVER'] }) ||
  (!fs.existsSync(KEY_TARGET) && 'no Wayland test clients built') ||
  (!have('sway') && 'no sway') || (!have('weston') && 'no weston') ||
  (!have('wl-paste') && 'no wl-clipboard');

// A process whose output lines are kept; stopped by PID.
function peer(argv, env = {}) {
  const child = spawn(argv[0], argv.slice(1), {
    env: { ...process.env, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  return {
    child,
    lines: () => out.split('\n').filter((l) => l !== ''),
    stderr: () => err,
    stop: () => child.kill('SIGKILL'),
  };
}

// A compositor with a runtime folder of its own. Both refuse to run as root: then they run as
// nobody, which owns the folder. Its socket is handed to clients as an absolute WAYLAND_DISPLAY.
async function compositor(kind) {
  // Directly in the system's temporary folder: nobody must reach it.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `murmel-${kind}-`));
  fs.chmodSync(dir, 0o700);
  const asRoot = process.getuid() === 0;
  if (asRoot) fs.chownSync(dir, 65534, 65534);
  let argv;
  const env = { XDG_RUNTIME_DIR: dir, HOME: dir, WAYLAND_DISPLAY: '' };
  if (kind === 'sway') {
    fs.writeFileSync(path.join(dir, 'sway.conf'), 'xwayland disable\n');
    argv = ['sway', '-c', path.join(dir, 'sway.conf')];
    Object.assign(env, { WLR_BACKENDS: 'headless', WLR_LIBINPUT_NO_DEVICES: '1', WLR_RENDERER: 'pixman' });
  } else {
    argv = ['weston', '--backend=x11-backend.so', '--use-pixman', '--socket=wayland-murmel', '--idle-time=0'];
  }
  if (asRoot) argv = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', ...argv];
  const p = peer(argv, env);
  const socket = await eventually(
    () => {
      const s = fs.readdirSync(dir).find((f) => /^wayland-[^.]*$/.test(f));
      return s ? path.join(dir, s) : null;
    },
    { timeout: 15000, describe: () => p.stderr() },
  );
  return {
    socket,
    stop: () => {
      p.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function wlPaste(socket) {
  const { stdout } = await run('wl-paste', ['--no-newline'], {
    env: { ...process.env, WAYLAND_DISPLAY: socket },
    timeout: 5000,
  });
  return stdout;
}

// One dictation through two second launches with --toggle.
async function dictateByToggle(dir, env) {
  const before = readLog(dir).filter((e) => e.event === 'pipeline_result').length;
  let r = await waitExit(launch(APP, { env, args: ['--toggle'] }));
  assert.equal(r.code, 0, r.stderr);
  await eventually(() => readLog(dir).some((e) => e.event === 'record_start'));
  await sleep((SPEECH_SECONDS + 0.75) * 1000);
  r = await waitExit(launch(APP, { env, args: ['--toggle'] }));
  assert.equal(r.code, 0, r.stderr);
  return eventually(() => readLog(dir).filter((e) => e.event === 'pipeline_result')[before], {
    timeout: 60000,
  });
}

describe('murmel in a Wayland session', { skip: missing }, () => {
  const root = suiteFolder('wayland-');
  before(previousInstanceEnded);

  it('sway: a --toggle dictation reaches the clipboard and is pasted into the focused window', async () => {
    const sway = await compositor('sway');
    const wl = { WAYLAND_DISPLAY: sway.socket };
    const keyboard = peer([SEAT_KEYBOARD], wl);
    const target = peer([KEY_TARGET], wl);
    const home = path.join(root, 'sway-home');
    const dir = dataDir(home);
    writeSettings(dir, settings({ autoPaste: true }));
    const env = { ...wl, XDG_DATA_HOME: home };
    const app = launch(APP, { env });
    try {
      await eventually(() => keyboard.lines().includes('ready'), { describe: keyboard.stderr });
      await eventually(() => target.lines().includes('focus'), { describe: target.stderr });
      const session = await eventually(() => readLog(dir).find((e) => e.event === 'session'), {
        timeout: 20000,
        describe: () => app.stderr(),
      });
      assert.deepEqual(session.pairs, { kind: 'wayland', clipboard: 'data-control', paste: 'virtual-keyboard' });
      await eventually(() => readLog(dir).some((e) => e.event === 'tray_ready'));

      const res = await dictateByToggle(dir, env);
      assert.equal(res.pairs.status, 'transcribed', res.line);
      const text = await eventually(async () => {
        const t = await wlPaste(sway.socket).catch(() => '');
        return t.length > 0 ? t : null;
      });
      assert.match(text, /\w/);
      // The focused window got Ctrl+V and pasted the very text.
      await eventually(() => target.lines().includes(`text:${text}`), {
        describe: () => target.lines().join('\n'),
      });
      const pasted = await eventually(() => readLog(dir).find((e) => e.event === 'auto_paste'));
      assert.equal(pasted.pairs.sent, 'true', pasted.line);
    } finally {
      app.child.kill('SIGTERM');
      await waitExit(app).catch(() => app.child.kill('SIGKILL'));
      target.stop();
      keyboard.stop();
      sway.stop();
    }
  });

  it('weston: the clipboard through wl-copy, no paste and a notification saying so; the GNOME shortcut offer in the tray', async () => {
    const weston = await compositor('weston');
    const wl = { WAYLAND_DISPLAY: weston.socket };
    const target = peer([KEY_TARGET], wl);
    const home = path.join(root, 'weston-home');
    const dir = dataDir(home);
    writeSettings(dir, settings({ autoPaste: true }));
    // GNOME's settings in a scratch keyfile; no GlobalShortcuts portal on this bus.
    const gnome = {
      XDG_CURRENT_DESKTOP: 'GNOME',
      GSETTINGS_BACKEND: 'keyfile',
      XDG_CONFIG_HOME: path.join(root, 'weston-config'),
    };
    const env = { ...wl, ...gnome, XDG_DATA_HOME: home };
    const gsettings = async (...args) =>
      (await run('gsettings', args, { env: { ...process.env, ...gnome } })).stdout.trim();
    const notesBefore = notifications().length;
    const app = launch(APP, { env });
    try {
      await eventually(() => target.lines().includes('focus'), { describe: target.stderr });
      const session = await eventually(() => readLog(dir).find((e) => e.event === 'session'), {
        timeout: 20000,
        describe: () => app.stderr(),
      });
      assert.deepEqual(session.pairs, { kind: 'wayland', clipboard: 'wl-copy', paste: 'none' });

      // No global hotkey here: the tray says so and offers the desktop shortcut.
      const failure = await eventually(() =>
        readLog(dir).find((e) => e.event === 'error' && e.pairs.stage === 'hotkey_register'),
      );
      assert.match(failure.pairs.message, /bind_"murmel_--toggle"/);
      const tray = await eventually(() => new Tray().connect().catch(() => null));
      const offer = 'Add <Control><Alt>space as a desktop shortcut';
      await eventually(async () => (await tray.items()).some((i) => i.label === offer));
      assert.deepEqual((await tray.items()).map((i) => i.label || i.type), [
        'Show window', 'Start dictation', 'separator', 'Quit', 'Hotkey unavailable', offer,
      ]);
      await tray.click(offer);
      const remove = 'Remove the desktop shortcut <Control><Alt>space';
      await eventually(async () => (await tray.items()).some((i) => i.label === remove && i.visible));
      const ours = '/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/murmel-toggle/';
      assert.equal(
        await gsettings('get', 'org.gnome.settings-daemon.plugins.media-keys', 'custom-keybindings'),
        `['${ours}']`,
      );
      // The path quoted for the desktop's command line.
      const command = await gsettings('get', `org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:${ours}`, 'command');
      assert.match(command, /murmel' --toggle"$/);

      const res = await dictateByToggle(dir, env);
      assert.equal(res.pairs.status, 'transcribed', res.line);
      const text = await eventually(async () => {
        const t = await wlPaste(weston.socket).catch(() => '');
        return t.length > 0 ? t : null;
      });
      assert.match(text, /\w/);
      const note = await eventually(() =>
        notifications().slice(notesBefore).find((n) => n.summary === 'Pasting is not available on this desktop'),
      );
      assert.equal(note.body, 'The text is on the clipboard: paste it with Ctrl+V.');
      const pasted = await eventually(() => readLog(dir).find((e) => e.event === 'auto_paste'));
      assert.equal(pasted.pairs.sent, 'false', pasted.line);
      assert.equal(target.lines().some((l) => l.startsWith('text:')), false);

      await tray.click(remove);
      await eventually(
        async () =>
          (await gsettings('get', 'org.gnome.settings-daemon.plugins.media-keys', 'custom-keybindings')) === '@as []',
      );
    } finally {
      app.child.kill('SIGTERM');
      await waitExit(app).catch(() => app.child.kill('SIGKILL'));
      target.stop();
      weston.stop();
    }
  });
});
