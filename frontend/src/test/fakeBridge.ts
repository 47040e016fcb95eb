// A stand-in for the host's window.murmel in tests: bound methods answered from a table (by
// default the answers of a fresh install), calls recorded, any method made to fail or to
// answer only when the test says so, and events delivered by hand.

import type { Config, MethodName } from '../bridge/api';
import type { MurmelHost } from '../bridge/transport';

export const testConfig: Config = {
  whisperPath: '/opt/whisper/whisper-cli',
  modelPath: '/home/ada/.local/share/murmel/models/ggml-base.en.bin',
  micDevice: '',
  hotkey: 'ctrl+alt+space',
  hotkeyMode: 'toggle',
  autoPaste: false,
  keepAudio: false,
  language: 'en',
  silenceThresholdDb: -50,
  uiScale: 1,
  whisperIdleUnloadSec: 45,
};

type Answer = (...args: unknown[]) => unknown;

export interface Held {
  resolve(value?: unknown): void;
  reject(message: string): void;
}

export interface FakeBridge {
  host: MurmelHost;
  calls: { method: string; args: unknown[] }[];
  callsOf(method: MethodName): unknown[][];
  /** Answers every later call of method with fn's result (a thrown error fails the call). */
  answer(method: MethodName, fn: Answer): void;
  fail(method: MethodName, message: string): void;
  /** The next call of method waits until the test settles it. */
  hold(method: MethodName): Held;
  emit(event: string, payload: unknown): void;
  windowCalls: string[];
  maximised: boolean;
}

export function installFakeBridge(overrides: Partial<Record<MethodName, Answer>> = {}): FakeBridge {
  const answers = new Map<string, Answer>(
    Object.entries({
      GetConfig: () => ({ ...testConfig }),
      Devices: () => ['Built-in Microphone'],
      GetHistory: () => [],
      GetStats: () => ({ recordings: 0, words: 0 }),
      IsRecording: () => false,
      GetTextScale: () => 1,
      ListModels: () => [],
      ModelCatalog: () => [],
      ModelsFolder: () => '/home/ada/.local/share/murmel/models',
      GetAutostart: () => ({ enabled: false, stale: false }),
      GetDesktopShortcut: () => ({
        offered: false,
        added: false,
        binding: '',
        command: '',
        hotkeyUnavailable: false,
      }),
      SetDesktopShortcut: () => {
        throw new Error('this desktop has no custom shortcut settings');
      },
      SetConfig: () => null,
      SetAutostart: () => null,
      StartRecording: () => null,
      StopRecording: () => ({
        status: 'no_speech',
        text: '',
        meta: { durationMs: 0, clipboardCopied: false },
      }),
      CancelRecording: () => null,
      CopyTranscript: () => null,
      DeleteTranscript: () => null,
      DownloadModel: () => null,
      CancelModelDownload: () => null,
      ...overrides,
    }),
  );
  const held = new Map<string, { promise: Promise<unknown> }[]>();
  const listeners = new Map<string, Set<(p: unknown) => void>>();

  const fake: FakeBridge = {
    calls: [],
    callsOf: (method) => fake.calls.filter((c) => c.method === method).map((c) => c.args),
    answer: (method, fn) => answers.set(method, fn),
    fail: (method, message) =>
      answers.set(method, () => {
        throw new Error(message);
      }),
    hold: (method) => {
      let settle!: Held;
      const promise = new Promise<unknown>((resolve, reject) => {
        settle = { resolve: (v) => resolve(v ?? null), reject: (m) => reject(new Error(m)) };
      });
      const queue = held.get(method) ?? [];
      queue.push({ promise });
      held.set(method, queue);
      return settle;
    },
    emit: (event, payload) => listeners.get(event)?.forEach((fn) => fn(payload)),
    windowCalls: [],
    maximised: false,
    host: undefined as unknown as MurmelHost,
  };

  const windowOp =
    <T>(name: string, result: () => T) =>
    async (): Promise<T> => {
      fake.windowCalls.push(name);
      return result();
    };

  fake.host = {
    call: async (method, ...args) => {
      fake.calls.push({ method, args });
      const waiting = held.get(method)?.shift();
      if (waiting) return waiting.promise;
      const answer = answers.get(method);
      if (!answer) throw new Error(`unknown method "${method}"`);
      return answer(...args);
    },
    on: (event, fn) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(fn);
      return () => set.delete(fn);
    },
    window: {
      show: windowOp('show', () => undefined),
      hide: windowOp('hide', () => undefined),
      minimise: windowOp('minimise', () => undefined),
      toggleMaximise: windowOp('toggleMaximise', () => {
        fake.maximised = !fake.maximised;
      }),
      isMaximised: windowOp('isMaximised', () => fake.maximised),
      startDrag: windowOp('startDrag', () => undefined),
    },
  };
  window.murmel = fake.host;
  return fake;
}
