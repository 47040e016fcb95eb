// Theme, accent and interface zoom: how they are read at start, applied to the document and
// stored. Theme and accent are preferences of the page alone (local storage); the interface
// scale is the config's uiScale, saved through the native side.

import { api, type Config } from '../bridge/api';
import { getPage, setPage, uiScaleOf, type AccentId, type Theme } from '../app/store';
import { errorText } from '../lib/format';
import { readStored, writeStored } from '../lib/storage';
import { toastError } from '../shell/Toasts';

export const themeKey = 'mrl-theme';
export const accentKey = 'mrl-accent';

export interface Accent {
  id: AccentId;
  label: string;
}

export const accents: Accent[] = [
  { id: 'honey', label: 'Honey' },
  { id: 'ember', label: 'Ember' },
  { id: 'steel', label: 'Steel' },
  { id: 'slate', label: 'Slate' },
];

export function accentLabel(id: AccentId): string {
  return accents.find((a) => a.id === id)?.label ?? 'Honey';
}

const isAccent = (v: unknown): v is AccentId => accents.some((a) => a.id === v);

// ---- Theme ---------------------------------------------------------------------------------

// The stored theme; dark when nothing usable is stored. The system preference is not followed.
export function storedTheme(): Theme {
  return readStored(themeKey) === 'light' ? 'light' : 'dark';
}

// Puts the theme on the root element with every transition switched off for the change, so
// all colours change at once.
export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  const still = document.createElement('style');
  still.textContent = '*,*::before,*::after{transition:none!important}';
  document.head.appendChild(still);
  root.classList.remove('light', 'dark');
  root.classList.add(theme);
  root.style.colorScheme = theme;
  void window.getComputedStyle(document.body).opacity; // forces the style computation
  window.setTimeout(() => still.remove(), 1);
}

export function setTheme(theme: Theme): void {
  applyTheme(theme);
  writeStored(themeKey, theme);
  setPage({ theme });
}

// ---- Accent --------------------------------------------------------------------------------

// The stored accent when it is one of the four, else honey.
export function storedAccent(): AccentId {
  const v = readStored(accentKey);
  return isAccent(v) ? v : 'honey';
}

export function setAccent(accent: AccentId): void {
  document.documentElement.setAttribute('data-accent', accent);
  writeStored(accentKey, accent);
  setPage({ accent });
}

// Applies the stored theme and accent at page start (the accent is stored again, which
// replaces an unknown stored word with honey).
export function startAppearance(): void {
  const theme = storedTheme();
  applyTheme(theme);
  setPage({ theme });
  setAccent(storedAccent());
}

// ---- Interface zoom ------------------------------------------------------------------------

// The zoom factor as written on the root container: four decimals.
export function zoomText(zoom: number): string {
  return zoom.toFixed(4);
}

// A text scale as the native side reports it: only a value above 0 is taken.
export function usableTextScale(v: number): number {
  return Number.isFinite(v) && v > 0 ? v : 1;
}

export const minScale = 0.6;
export const maxScale = 1.6;

export function clampScale(v: number): number {
  return Math.min(maxScale, Math.max(minScale, Math.round(v * 100) / 100));
}

// Sets a new interface scale from the keyboard or the wheel: shown at once, saved, and put
// back with a toast when the save fails. No toast on success.
export async function saveScale(next: number): Promise<void> {
  const prev = getPage().config;
  if (!prev) return;
  const value = clampScale(next);
  if (value === uiScaleOf(prev)) return;
  const cfg: Config = { ...prev, uiScale: value };
  setPage({ config: cfg });
  try {
    await api.SetConfig(cfg);
  } catch (e) {
    if (getPage().config === cfg) setPage({ config: prev });
    toastError('Interface scale not saved', errorText(e));
  }
}
