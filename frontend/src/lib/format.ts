// Formatting shared by the views: what the user reads for paths, models, sizes, hotkeys,
// errors, numbers and times.

import { winKeyName } from './platform';

// The text after the last "/" or "\"; the whole input when that text is empty.
export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  const name = path.slice(cut + 1);
  return name === '' ? path : name;
}

// "ggml-base.en.bin" reads "base.en"; an empty path "Model not found".
export function modelLabel(path: string): string {
  if (path === '') return 'Model not found';
  let name = fileName(path);
  if (name.startsWith('ggml-')) name = name.slice(5);
  return name.replace(/\.bin$/i, '');
}

const MiB = 1024 * 1024;

// Byte counts below 1 MiB in whole KB (at least 1), from 1 MiB on in whole MB.
export function sizeText(bytes: number): string {
  if (bytes < MiB) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  return `${Math.round(bytes / MiB)} MB`;
}

// True for English-only models: "en" at the start of the file name or after a dot, followed by
// a dot or a hyphen ("ggml-base.en.bin").
export function isEnglishOnly(path: string): boolean {
  return /(^|\.)en[.-]/i.test(fileName(path));
}

const keyLabels: Record<string, string> = {
  ctrl: 'Ctrl',
  control: 'Ctrl',
  alt: 'Alt',
  shift: 'Shift',
  space: 'Space',
  win: winKeyName,
};

// "ctrl+alt+space" reads "Ctrl + Alt + Space"; "Loading…" until a config with a hotkey exists.
export function hotkeyLabel(hotkey: string | undefined): string {
  if (!hotkey) return 'Loading…';
  return hotkey
    .split('+')
    .map((part) => keyLabels[part.toLowerCase()] ?? part.toUpperCase())
    .join(' + ');
}

// The message of a failed call, or its text form when it carries none.
export function errorText(e: unknown): string {
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === 'object' && e !== null && 'message' in e && typeof e.message === 'string' && e.message)
    return e.message;
  return String(e);
}

// A count with the locale's digit grouping ("12,345").
export function countText(n: number): string {
  return n.toLocaleString();
}

// A duration in seconds with one decimal ("3.4s").
export function secondsText(ms: number): string {
  return `${(ms / 1000).toFixed(1)}s`;
}

// toLocaleTimeString and toLocaleDateString build a new formatter on every call, which costs
// about a millisecond in the web view; a list of 200 cards formats 400 times, so the two
// formatters are built once, on first use.
let clockFormat: Intl.DateTimeFormat | undefined;
let calendarFormat: Intl.DateTimeFormat | undefined;

// Hours and minutes of a stored time in local time, two digits each, in the locale's clock form.
export function timeText(createdAt: string): string {
  const d = new Date(createdAt);
  if (Number.isNaN(d.getTime())) return '';
  clockFormat ??= new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' });
  return clockFormat.format(d);
}

// A stored time as a local calendar date with the abbreviated month, in the locale's order
// ("Dec 14, 2025" in US English).
export function dateText(createdAt: string): string {
  const d = new Date(createdAt);
  if (Number.isNaN(d.getTime())) return '';
  calendarFormat ??= new Intl.DateTimeFormat([], { year: 'numeric', month: 'short', day: 'numeric' });
  return calendarFormat.format(d);
}

// A recording's length: whole milliseconds below a second ("950 ms"), else seconds with one
// decimal ("1.5 sec").
export function durationText(ms: number): string {
  return ms < 1000 ? `${Math.round(ms)} ms` : `${(ms / 1000).toFixed(1)} sec`;
}
