// Helpers for the end-to-end suite of the real app: its data folder and event log, the tray over
// D-Bus (StatusNotifierItem + com.canonical.dbusmenu, through busctl), X tools (xdotool, xclip),
// the notifications the peers' daemon received, and launches outside WebDriver.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { promisify } from 'node:util';

const run = promisify(execFile);

// The eleven settings keys in file order.
export function settings(overrides = {}) {
  return {
    whisperPath: process.env.MURMEL_WHISPER_CLI ?? '',
    modelPath: process.env.MURMEL_TEST_MODEL ?? '',
    micDevice: '',
    hotkey: 'ctrl+alt+space',
    hotkeyMode: 'toggle',
    autoPaste: false,
    keepAudio: false,
    language: 'en',
    silenceThresholdDb: -50,
    uiScale: 1,
    whisperIdleUnloadSec: 45,
    ...overrides,
  };
}

export function dataDir(xdgDataHome = process.env.XDG_DATA_HOME) {
  return path.join(xdgDataHome, 'murmel');
}

export function writeSettings(dir, cfg) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(cfg, null, 2) + '\n');
}

export function readSettings(dir) {
  return JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
}

// The event log as records {time, event, pairs}; empty when there is none yet.
export function readLog(dir) {
  let text;
  try {
    text = fs.readFileSync(path.join(dir, 'murmel.log'), 'utf8');
  } catch {
    return [];
  }
  return text
    .split('\n')
    .filter((l) => l !== '')
    .map((line) => {
      const [time, ev, ...rest] = line.split(' ');
      const pairs = {};
      for (const p of rest) {
        const eq = p.indexOf('=');
        pairs[p.slice(0, eq)] = p.slice(eq + 1);
      }
      return { time, event: ev.replace(/^event=/, ''), pairs, line };
    });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls f until it gives a truthy value; fails with what describe() says after the limit.
export async function eventually(f, { timeout = 15000, interval = 100, describe = () => '' } = {}) {
  const until = Date.now() + timeout;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out after ${timeout} ms ${describe()}`);
    await sleep(interval);
  }
}

export async function xclipOut() {
  const { stdout } = await run('xclip', ['-o', '-selection', 'clipboard'], { timeout: 5000 });
  return stdout;
}

export async function xdotool(...args) {
  return run('xdotool', args, { timeout: 15000 });
}

// True when an X window with exactly this name is mapped.
export async function windowVisible(name) {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`], {
      timeout: 5000,
    });
    return stdout.trim() !== '';
  } catch {
    return false; // xdotool search exits 1 when nothing matches
  }
}

// The notifications the peers' daemon has received so far.
export function notifications() {
  const file = process.env.MURMEL_E2E_NOTIFICATIONS;
  let text = '';
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return [];
  }
  return text
    .split('\n')
    .filter((l) => l !== '')
    .map((l) => JSON.parse(l));
}

// ---- D-Bus through busctl, on the private session bus ----

async function busctl(...args) {
  const { stdout } = await run(
    'busctl',
    // "--": arguments such as "-1" are values, not options.
    [`--address=${process.env.DBUS_SESSION_BUS_ADDRESS}`, '--json=short', '--', ...args],
    { timeout: 10000 },
  );
  return stdout.trim() === '' ? null : JSON.parse(stdout);
}

// The single-instance name the app owns on the bus: a prefix and the GUID's hex digits.
export const APP_GUID = 'bb0a7935-1c42-4416-adc9-b8e6250f6acc';
export const APP_BUS_NAME = 'io.murmel.Murmel.g' + APP_GUID.replaceAll('-', '');

// The unique name of the process holding the app's single-instance name, or null.
export async function appBusOwner() {
  try {
    const r = await busctl(
      'call', 'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
      'GetNameOwner', 's', APP_BUS_NAME,
    );
    return r.data[0];
  } catch {
    return null; // no owner: busctl fails with NameHasNoOwner
  }
}

// Resolves once no process holds the app's single-instance name: a launch made then is the
// first instance, not a second one handing over to the instance before.
export function previousInstanceEnded() {
  return eventually(async () => (await appBusOwner()) === null, {
    timeout: 20000,
    describe: () => 'for the previous instance to end',
  });
}

// A scratch folder for a suite's own launches, removed when the suite ends (call it in the
// suite's body).
export function suiteFolder(prefix) {
  const root = fs.mkdtempSync(path.join(process.env.MURMEL_E2E_TMP ?? os.tmpdir(), prefix));
  after(() => fs.rmSync(root, { recursive: true, force: true }));
  return root;
}

// The app's tray as a StatusNotifierItem: found through the owner of the app's bus name and
// the item path the indicator library exports, its menu through the item's "Menu" property.
export class Tray {
  static ITEM_PATH = '/org/ayatana/NotificationItem/murmel';

  async connect() {
    this.owner = await appBusOwner();
    if (!this.owner) throw new Error(`${APP_BUS_NAME} has no owner`);
    this.menu = await this.property('Menu');
    return this;
  }

  async property(name) {
    const r = await busctl('get-property', this.owner, Tray.ITEM_PATH, 'org.kde.StatusNotifierItem', name);
    return r.data;
  }

  // The top-level menu items: {id, label, type, enabled, visible}.
  async items() {
    const r = await busctl(
      'call', this.owner, this.menu, 'com.canonical.dbusmenu', 'GetLayout', 'iias', '0', '-1', '0',
    );
    const [, root] = r.data;
    const children = root[2];
    return children.map((boxed) => {
      const [id, props] = boxed.data;
      const get = (k, dflt) => (k in props ? props[k].data : dflt);
      return {
        id,
        label: get('label', ''),
        type: get('type', 'standard'),
        enabled: get('enabled', true),
        visible: get('visible', true),
      };
    });
  }

  // Clicks the item with this label (ids are not stable: looked up each time).
  async click(label) {
    const item = (await this.items()).find((i) => i.label === label);
    if (!item) throw new Error(`no tray item "${label}"`);
    await busctl(
      'call', this.owner, this.menu, 'com.canonical.dbusmenu', 'Event', 'isvu',
      String(item.id), 'clicked', 'i', '0', '0',
    );
  }
}

// ---- launches outside WebDriver ----

// Starts the app as a user would, with env entries added; resolves {code, signal, stderr} when
// it ends. The returned object has the child and the promise.
export function launch(binary, { env = {}, args = [] } = {}) {
  const child = spawn(binary, args, {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const ended = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      // Wait for the pipe to drain before handing out what was written.
      child.stderr.on('close', () => resolve({ code, signal, stderr }));
      if (child.stderr.closed) resolve({ code, signal, stderr });
    });
  });
  return { child, ended, stderr: () => stderr };
}

// Waits for a launched process to end, killing it after the limit.
export async function waitExit(launched, timeout = 20000) {
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), timeout);
  });
  const r = await Promise.race([launched.ended, limit]);
  clearTimeout(timer);
  if (r === null) {
    launched.child.kill('SIGKILL');
    await launched.ended;
    throw new Error(`the app did not end within ${timeout} ms; stderr:\n${launched.stderr()}`);
  }
  return r;
}
