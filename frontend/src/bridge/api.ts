// The typed bridge: one function per bound method of the native App, the records they carry,
// and one typed subscription per event. Results and event payloads come from outside the page,
// so their shapes are checked: a malformed answer fails the call, a malformed event payload is
// written to the console and dropped.

import { call, listen, type Unsubscribe } from './transport';

export type { Unsubscribe } from './transport';

// ---- Records -------------------------------------------------------------------------------

export interface Config {
  whisperPath: string;
  modelPath: string;
  micDevice: string;
  hotkey: string;
  hotkeyMode: string;
  autoPaste: boolean;
  keepAudio: boolean;
  language: string;
  silenceThresholdDb: number;
  uiScale: number;
  whisperIdleUnloadSec: number;
}

export interface Meta {
  durationMs: number;
  clipboardCopied: boolean;
  audioPath?: string;
}

export type ResultStatus = 'transcribed' | 'no_speech' | 'error';

export interface Result {
  status: ResultStatus;
  text: string;
  error?: string;
  meta: Meta;
}

export interface Transcript {
  id: number;
  /** UTC, RFC 3339 to the second. */
  createdAt: string;
  text: string;
  words: number;
  durationMs: number;
  audioPath?: string;
}

export interface Stats {
  recordings: number;
  words: number;
}

export interface Item {
  id: string;
  name: string;
  note: string;
  filename: string;
  size: number;
  multilingual: boolean;
  accuracy: number;
  speed: number;
  installed: boolean;
  active: boolean;
  downloading: boolean;
  path: string;
}

export interface ModelInfo {
  path: string;
  size: number;
}

export interface AutostartState {
  enabled: boolean;
  stale: boolean;
}

/** The offer to add `murmel --toggle` as a desktop custom shortcut (GNOME on Wayland). */
export interface DesktopShortcut {
  offered: boolean;
  added: boolean;
  binding: string;
  command: string;
  hotkeyUnavailable: boolean;
}

export interface Progress {
  id: string;
  received: number;
  total: number;
}

export interface Done {
  id: string;
  status: string;
  path?: string;
  error?: string;
}

// The window's state as the window manager reports it, pushed by the window host.
export interface WindowState {
  maximised: boolean;
  minimised: boolean;
}

export type StateWord = 'started' | 'stopped' | 'transcribing' | 'cancelled' | 'idle';

// ---- Shape checks --------------------------------------------------------------------------

type Check<T> = (v: unknown) => v is T;

const isString: Check<string> = (v): v is string => typeof v === 'string';
const isNumber: Check<number> = (v): v is number => typeof v === 'number' && Number.isFinite(v);
const isBool: Check<boolean> = (v): v is boolean => typeof v === 'boolean';

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// A record check from a table of required and optional fields.
function record<T>(
  required: Record<keyof T & string, Check<unknown>> | Record<string, Check<unknown>>,
  optional: Record<string, Check<unknown>> = {},
): Check<T> {
  return (v): v is T => {
    if (!isObject(v)) return false;
    for (const [key, check] of Object.entries(required)) if (!check(v[key])) return false;
    for (const [key, check] of Object.entries(optional))
      if (v[key] !== undefined && !check(v[key])) return false;
    return true;
  };
}

const listOf =
  <T>(check: Check<T>): Check<T[]> =>
  (v): v is T[] =>
    Array.isArray(v) && v.every(check);

export const isConfig = record<Config>({
  whisperPath: isString,
  modelPath: isString,
  micDevice: isString,
  hotkey: isString,
  hotkeyMode: isString,
  autoPaste: isBool,
  keepAudio: isBool,
  language: isString,
  silenceThresholdDb: isNumber,
  uiScale: isNumber,
  whisperIdleUnloadSec: isNumber,
});

const isMeta = record<Meta>({ durationMs: isNumber, clipboardCopied: isBool }, { audioPath: isString });

export const isResult = record<Result>(
  {
    status: (v: unknown): v is ResultStatus => v === 'transcribed' || v === 'no_speech' || v === 'error',
    text: isString,
    meta: isMeta,
  },
  { error: isString },
);

export const isTranscript = record<Transcript>(
  { id: isNumber, createdAt: isString, text: isString, words: isNumber, durationMs: isNumber },
  { audioPath: isString },
);

const isStats = record<Stats>({ recordings: isNumber, words: isNumber });

const isItem = record<Item>({
  id: isString,
  name: isString,
  note: isString,
  filename: isString,
  size: isNumber,
  multilingual: isBool,
  accuracy: isNumber,
  speed: isNumber,
  installed: isBool,
  active: isBool,
  downloading: isBool,
  path: isString,
});

const isModelInfo = record<ModelInfo>({ path: isString, size: isNumber });
const isAutostart = record<AutostartState>({ enabled: isBool, stale: isBool });
const isDesktopShortcut = record<DesktopShortcut>({
  offered: isBool,
  added: isBool,
  binding: isString,
  command: isString,
  hotkeyUnavailable: isBool,
});
export const isProgress = record<Progress>({ id: isString, received: isNumber, total: isNumber });
export const isDone = record<Done>({ id: isString, status: isString }, { path: isString, error: isString });
const isWindowState = record<WindowState>({ maximised: isBool, minimised: isBool });

export class MalformedAnswerError extends Error {
  constructor(method: string) {
    super(`${method}: unexpected answer from the app`);
    this.name = 'MalformedAnswerError';
  }
}

async function ask<T>(check: Check<T>, method: string, ...args: unknown[]): Promise<T> {
  const answer = await call(method, ...args);
  if (!check(answer)) throw new MalformedAnswerError(method);
  return answer;
}

async function run(method: string, ...args: unknown[]): Promise<void> {
  await call(method, ...args);
}

// ---- Bound methods -------------------------------------------------------------------------

// Named exactly as the native side binds them; every call fails with the native error's text.
export const api = {
  CancelModelDownload: (id: string): Promise<void> => run('CancelModelDownload', id),
  CancelRecording: (): Promise<void> => run('CancelRecording'),
  CopyTranscript: (id: number): Promise<void> => run('CopyTranscript', id),
  DeleteTranscript: (id: number): Promise<void> => run('DeleteTranscript', id),
  Devices: (): Promise<string[]> => ask(listOf(isString), 'Devices'),
  DownloadModel: (id: string): Promise<void> => run('DownloadModel', id),
  GetAutostart: (): Promise<AutostartState> => ask(isAutostart, 'GetAutostart'),
  GetDesktopShortcut: (): Promise<DesktopShortcut> => ask(isDesktopShortcut, 'GetDesktopShortcut'),
  GetConfig: (): Promise<Config> => ask(isConfig, 'GetConfig'),
  GetHistory: (query: string, limit: number): Promise<Transcript[]> =>
    ask(listOf(isTranscript), 'GetHistory', query, limit),
  GetStats: (): Promise<Stats> => ask(isStats, 'GetStats'),
  GetTextScale: (): Promise<number> => ask(isNumber, 'GetTextScale'),
  IsRecording: (): Promise<boolean> => ask(isBool, 'IsRecording'),
  ListModels: (): Promise<ModelInfo[]> => ask(listOf(isModelInfo), 'ListModels'),
  ModelCatalog: (): Promise<Item[]> => ask(listOf(isItem), 'ModelCatalog'),
  ModelsFolder: (): Promise<string> => ask(isString, 'ModelsFolder'),
  SetAutostart: (enabled: boolean): Promise<void> => run('SetAutostart', enabled),
  SetConfig: (cfg: Config): Promise<void> => run('SetConfig', cfg),
  SetDesktopShortcut: (add: boolean): Promise<DesktopShortcut> =>
    ask(isDesktopShortcut, 'SetDesktopShortcut', add),
  StartRecording: (): Promise<void> => run('StartRecording'),
  StopRecording: (): Promise<Result> => ask(isResult, 'StopRecording'),
};

export type MethodName = keyof typeof api;

// ---- Events --------------------------------------------------------------------------------

export interface EventPayloads {
  'rec:state': string;
  'rec:level': number;
  'rec:result': Result;
  'rec:error': string;
  'rec:start-source': string;
  'model:progress': Progress;
  'model:done': Done;
  'window:state': WindowState;
}

export type EventName = keyof EventPayloads;

// Each event's payload check. An input level that is not a finite number counts as -120 dB
// rather than being dropped (JSON carries a NaN reading as null).
const eventPayload: { [E in EventName]: (v: unknown) => EventPayloads[E] | undefined } = {
  'rec:state': (v) => (isString(v) ? v : undefined),
  'rec:level': (v) => (isNumber(v) ? v : -120),
  'rec:result': (v) => (isResult(v) ? v : undefined),
  'rec:error': (v) => (isString(v) ? v : undefined),
  'rec:start-source': (v) => (isString(v) ? v : undefined),
  'model:progress': (v) => (isProgress(v) ? v : undefined),
  'model:done': (v) => (isDone(v) ? v : undefined),
  'window:state': (v) => (isWindowState(v) ? v : undefined),
};

export const eventNames = Object.keys(eventPayload) as EventName[];

// Subscribes to one event for any number of deliveries; the returned function removes the
// subscription.
export function subscribe<E extends EventName>(
  name: E,
  fn: (payload: EventPayloads[E]) => void,
): Unsubscribe {
  const parse = eventPayload[name];
  return listen(name, (raw) => {
    const payload = parse(raw);
    if (payload === undefined) {
      console.warn(`ignored a malformed ${name} event:`, raw);
      return;
    }
    fn(payload);
  });
}
