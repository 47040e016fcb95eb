// Input levels arrive about 20 times a second. They never pass through the page state: the
// waveform strip and the input meter subscribe here and draw directly, so no view re-renders
// for a level.

import { subscribe, type Unsubscribe } from '../bridge/api';

// A level in dB as a bar height between 0 and 1: -60 dB and below give 0, 0 dB and above 1.
// A value that is not a finite number counts as -120 dB.
export function levelHeight(db: number): number {
  const v = Number.isFinite(db) ? db : -120;
  return Math.min(1, Math.max(0, (v + 60) / 60));
}

// The readout of a level: one decimal, with the minus sign "−" in place of a hyphen.
export function levelText(db: number): string {
  const v = Number.isFinite(db) ? db : -120;
  return v.toFixed(1).replace('-', '\u2212');
}

export function subscribeLevels(fn: (db: number) => void): Unsubscribe {
  return subscribe('rec:level', fn);
}
