// The real app built with a sanitizer (ASan+UBSan or TSan), as a user runs it: launched, its
// window shown by a second launch (the page loads and paints), one dictation toggled by
// `murmel --toggle` as a desktop key does, then SIGTERM as a session's end sends. Run by
// scripts/test-all through
//   MURMEL_E2E_BUILD=build/asan tests/e2e/run sanitizer_smoke.test.mjs
// with the sanitizer told to write its reports into MURMEL_SANITIZER_LOGS (log_path=...): a report
// there fails the case, and so do an exit status other than 0 and a child of the app that
// outlives it. Quitting during work, many times, is tests/app/app_quit_test. No WebDriver here:
// ending its session crashes inside the web engine's own inspector code under the sanitizers.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import { dataDir, eventually, launch, readLog, settings, sleep, waitExit, writeSettings } from './app_helpers.mjs';
import { suiteNeeds } from './suite_env.mjs';

const LOGS = process.env.MURMEL_SANITIZER_LOGS;
const skip =
  suiteNeeds({ engine: true, peers: ['PULSE_SERVER'] }) ||
  (!LOGS && 'for sanitizer builds only (scripts/test-all asan|tsan)');
const APP = process.env.MURMEL_APP;
const SPEECH_SECONDS = Number(process.env.MURMEL_E2E_SPEECH_SECONDS ?? 3);

const dir = dataDir();

// ---- sanitizer reports ----

// A file the sanitizer wrote holds a report only when it says so; LeakSanitizer also writes a
// summary of the suppressions it used, which is no report.
const REPORT = /ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|WARNING: ThreadSanitizer|runtime error:/;

const seen = new Set();
// The reports written since the last call, as one text (empty when there are none).
function newReports() {
  let out = '';
  for (const name of fs.readdirSync(LOGS).sort()) {
    if (seen.has(name)) continue;
    seen.add(name);
    const text = fs.readFileSync(path.join(LOGS, name), 'utf8');
    if (REPORT.test(text)) out += `--- ${name}\n${text}\n`;
  }
  return out;
}

// ---- processes ----

// pid -> {ppid, start, state} of every process, from /proc.
function processTable() {
  const table = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue; // ended meanwhile
    }
    // The command name may hold spaces and parentheses: the fields follow the last ")".
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    table.set(Number(name), { ppid: Number(f[1]), state: f[0], start: f[19] });
  }
  return table;
}

// Every process below pid, with its start time (so a recycled pid is never mistaken for it).
function descendants(pid) {
  const table = processTable();
  const out = [];
  const walk = (p) => {
    for (const [child, info] of table) {
      if (info.ppid === p) {
        out.push({ pid: child, start: info.start });
        walk(child);
      }
    }
  };
  walk(pid);
  return out;
}

function stillRunning(procs) {
  const table = processTable();
  return procs.filter((p) => {
    const now = table.get(p.pid);
    return now && now.start === p.start && now.state !== 'Z';
  });
}

async function commandOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ');
  } catch {
    return '?';
  }
}

describe('under a sanitizer', { skip }, () => {
  before(() => {
    fs.mkdirSync(LOGS, { recursive: true });
    newReports(); // what an earlier run left is not ours
  });

  it('dictates once with the page shown and ends cleanly on SIGTERM', async () => {
    fs.rmSync(dir, { recursive: true, force: true });
    writeSettings(dir, settings());
    // "murmel-timing: painted" on stderr once a frame of the loaded page has been drawn.
    const app = launch(APP, { env: { MURMEL_HOST_TIMING: '1' } });
    try {
      await eventually(() => readLog(dir).some((e) => e.event === 'hotkey_registered'), {
        timeout: 60000,
        describe: () => `for start-up; stderr:\n${app.stderr()}`,
      });
      const show = await waitExit(launch(APP), 60000);
      assert.equal(show.code, 0, show.stderr);
      await eventually(() => app.stderr().includes('murmel-timing: painted'), {
        timeout: 60000,
        describe: () => `for the page to paint; stderr:\n${app.stderr()}`,
      });
      const toggle = async () => {
        const r = await waitExit(launch(APP, { args: ['--toggle'] }), 60000);
        assert.equal(r.code, 0, r.stderr);
      };
      await toggle();
      await eventually(() => readLog(dir).some((e) => e.event === 'record_start'), {
        timeout: 30000,
        describe: () => 'for the recording to start',
      });
      // The whole speech reaches the microphone, also when a loaded machine starts ffmpeg late.
      await sleep((SPEECH_SECONDS + 3) * 1000);
      await toggle();
      const result = await eventually(() => readLog(dir).find((e) => e.event === 'pipeline_result'), {
        timeout: 120000,
        describe: () => 'for the transcript',
      });
      assert.equal(result.pairs.status, 'transcribed', readLog(dir).map((e) => e.line).join('\n'));
    } catch (err) {
      app.child.kill('SIGKILL');
      throw err;
    }
    const children = descendants(app.child.pid);
    process.kill(app.child.pid, 'SIGTERM');
    const r = await waitExit(app, 60000);
    // The web engine's processes end once the app has closed their connection.
    let left = stillRunning(children);
    for (let t = 0; left.length && t < 50; t++) {
      await sleep(100);
      left = stillRunning(children);
    }
    const names = await Promise.all(left.map((p) => commandOf(p.pid)));
    for (const p of left) process.kill(p.pid, 'SIGKILL');
    assert.equal(newReports(), '', 'sanitizer reports');
    assert.deepEqual(names, [], 'children left running');
    assert.deepEqual([r.code, r.signal], [0, null], `exit; stderr:\n${r.stderr}`);
    assert.ok(readLog(dir).some((e) => e.event === 'shutdown'), 'the usual shutdown ran');
  });
});
