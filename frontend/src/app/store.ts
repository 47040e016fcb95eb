// The page state: one record for the whole page, read by components through selectors
// (usePage(s => s.field)) so a change re-renders only the components that read that field.
// Native events and start-up answers update it from app/; components never subscribe to the
// bridge for shell state themselves.

import { create } from 'zustand';

import type { Config, ModelInfo, Stats, Transcript } from '../bridge/api';
import { readStored } from '../lib/storage';
import type { ViewId } from './views';

export type UiState = 'idle' | 'recording' | 'transcribing';
export type DisplayKind = 'empty' | 'text' | 'notice';
export type StartSource = 'push' | 'toggle';
export type Theme = 'light' | 'dark';
export type AccentId = 'honey' | 'ember' | 'steel' | 'slate';

export const transcriptPlaceholder = 'Your transcript will appear here and copy to the clipboard.';
export const sidebarKey = 'murmel.sidebarCollapsed';

// Never drawn; they keep late answers from overwriting newer news.
export interface Markers {
  /** performance.now() when the running recording started, or null. */
  startInstant: number | null;
  /** A rec:state event has arrived since the page loaded. */
  stateSeen: boolean;
  /** A rec:result event has arrived since the page loaded. */
  resultSeen: boolean;
  /** A start or stop call of the page is still in flight. */
  callInFlight: boolean;
  /** The start source announced for the next recording. */
  startSource: StartSource | null;
}

export interface PageState {
  uiState: UiState;
  view: ViewId;
  /** The user's collapse choice (the sidebar may still be locked collapsed). */
  sidebarPreference: boolean;
  /** A choice was stored or made; until then the preference follows the window width. */
  sidebarChosen: boolean;
  /** Window inner width in device pixels. */
  physicalWidth: number;
  /** Window inner size in page pixels (before the interface zoom). */
  viewport: { width: number; height: number };
  config: Config | null;
  devices: string[];
  /** The model files on disk (ListModels), shared by the capture bar and the palette. */
  models: ModelInfo[];
  recent: Transcript[];
  stats: Stats;
  currentTranscript: Transcript | null;
  displayText: string;
  displayKind: DisplayKind;
  /** The shown transcript came from a result event and its history row is still being read. */
  transcriptPending: boolean;
  elapsed: number;
  pushActive: boolean;
  textScale: number;
  paletteOpen: boolean;
  theme: Theme;
  accent: AccentId;
  maximised: boolean;
  /** The Settings view's hotkey field is capturing a chord: Ctrl+K is left to it. */
  hotkeyCapturing: boolean;
  markers: Markers;
}

function devicePixelRatio(): number {
  const r = window.devicePixelRatio;
  return typeof r === 'number' && r > 0 ? r : 1;
}

export function measureWindow(): Pick<PageState, 'physicalWidth' | 'viewport'> {
  return {
    physicalWidth: window.innerWidth * devicePixelRatio(),
    viewport: { width: window.innerWidth, height: window.innerHeight },
  };
}

// The stored collapse choice: "true" collapsed, any other stored value expanded; with nothing
// stored, collapsed exactly when the window is narrower than 900 device pixels.
export function storedSidebarPreference(physicalWidth: number): boolean {
  const stored = readStored(sidebarKey);
  if (stored === null) return physicalWidth < 900;
  return stored === 'true';
}

export function initialPageState(): PageState {
  const size = measureWindow();
  return {
    uiState: 'idle',
    view: 'record',
    sidebarPreference: storedSidebarPreference(size.physicalWidth),
    sidebarChosen: readStored(sidebarKey) !== null,
    ...size,
    config: null,
    devices: [],
    models: [],
    recent: [],
    stats: { recordings: 0, words: 0 },
    currentTranscript: null,
    displayText: transcriptPlaceholder,
    displayKind: 'empty',
    transcriptPending: false,
    elapsed: 0,
    pushActive: false,
    textScale: 1,
    paletteOpen: false,
    theme: 'dark',
    accent: 'honey',
    maximised: false,
    hotkeyCapturing: false,
    markers: {
      startInstant: null,
      stateSeen: false,
      resultSeen: false,
      callInFlight: false,
      startSource: null,
    },
  };
}

export const usePage = create<PageState>()(() => initialPageState());

export const getPage = usePage.getState;
export const setPage = usePage.setState;

// Updates some markers; nobody renders them, so nothing re-renders for them.
export function setMarkers(change: Partial<Markers>): void {
  setPage((s) => ({ markers: { ...s.markers, ...change } }));
}

// Re-reads the window size after a resize. While no collapse choice exists the preference
// follows the width, so a page that loaded in a window not yet shown at its real size starts
// as the shown window asks.
export function windowResized(): void {
  const size = measureWindow();
  setPage((s) => (s.sidebarChosen ? size : { ...size, sidebarPreference: size.physicalWidth < 900 }));
}

// Starts the page state afresh (tests, and a page that mounts again).
export function resetPage(): void {
  setPage(initialPageState(), true);
}

// ---- Derived values ------------------------------------------------------------------------

export const sidebarLocked = (s: PageState): boolean => s.physicalWidth < 900;
export const sidebarCollapsed = (s: PageState): boolean => sidebarLocked(s) || s.sidebarPreference;

// The interface scale: a missing or zero uiScale counts as 1.
export function uiScaleOf(config: Config | null): number {
  const v = config?.uiScale;
  return typeof v === 'number' && Number.isFinite(v) && v !== 0 ? v : 1;
}

// Interface zoom = uiScale ÷ text scale; before the config is loaded, 1 ÷ text scale.
export const interfaceZoom = (s: PageState): number => uiScaleOf(s.config) / s.textScale;

// ---- Operations offered to the views -------------------------------------------------------

export function navigate(view: ViewId): void {
  setPage({ view });
}

export function setPaletteOpen(open: boolean): void {
  setPage({ paletteOpen: open });
}

export function setHotkeyCapturing(capturing: boolean): void {
  setPage({ hotkeyCapturing: capturing });
}
