// The model download tracker: the catalog and the running download as one part of the page
// sees them. Each owner (the page shell for the banner and the toasts, the Models view for its
// rows) creates its own, which loads the catalog and follows the download events by itself.

import { useSyncExternalStore } from 'react';

import { api, subscribe, type Done, type Item, type Progress } from '../../bridge/api';
import { errorText } from '../../lib/format';

export interface TrackerState {
  catalog: Item[];
  catalogError: string;
  catalogLoaded: boolean;
  progress: Progress | null;
}

export interface ProgressFigures {
  /** 0 … 100, or null while the total is unknown. */
  percent: number | null;
  verifying: boolean;
  text: string;
  /** How far the bar is filled, 0 … 100. */
  bar: number;
}

// What a row or the banner shows for a progress record.
export function progressFigures(p: Progress | null): ProgressFigures {
  const total = p?.total ?? 0;
  const received = p?.received ?? 0;
  const percent = total > 0 ? Math.min(100, Math.round((received / total) * 100)) : null;
  const verifying = total > 0 && received >= total;
  const text = verifying ? 'Verifying…' : percent === null ? 'Downloading…' : `${percent}%`;
  return { percent, verifying, text, bar: verifying || percent === null ? 0 : percent };
}

// A catalog item as a download's end leaves it.
function ended(item: Item, done: Done): Item {
  if (item.id !== done.id || !item.downloading) return item;
  const installed = done.status === 'installed' && done.path !== undefined && done.path !== '';
  return installed
    ? { ...item, downloading: false, installed: true, path: done.path ?? '' }
    : { ...item, downloading: false };
}

export class DownloadTracker {
  private state: TrackerState = { catalog: [], catalogError: '', catalogLoaded: false, progress: null };
  private listeners = new Set<() => void>();
  private offs: (() => void)[] = [];
  private alive = true;

  // Loads the catalog and follows the events; onDone runs after each model:done, once the
  // catalog has been reloaded.
  constructor(private onDone: (done: Done) => void = () => {}) {
    this.offs.push(
      subscribe('model:progress', (p) => this.set({ progress: p })),
      subscribe('model:done', (d) => {
        // The row leaves its progress at once (the reload below confirms it): until the new
        // catalog arrives it would otherwise read "Downloading…" after the download has ended.
        this.set({ progress: null, catalog: this.state.catalog.map((i) => ended(i, d)) });
        void this.reload()
          .catch((e: unknown) => console.error('model catalog refresh failed', errorText(e)))
          .finally(() => this.alive && this.onDone(d));
      }),
    );
    this.reload().catch((e: unknown) => {
      console.error('model catalog unavailable', errorText(e));
      this.set({ catalogError: errorText(e), catalogLoaded: true });
    });
  }

  // Removes the subscriptions; answers that arrive later are dropped.
  dispose(): void {
    this.alive = false;
    this.offs.forEach((off) => off());
    this.offs = [];
    this.listeners.clear();
  }

  get snapshot(): TrackerState {
    return this.state;
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  // Loads the catalog again; a failure goes to the caller and leaves the last catalog.
  async reload(): Promise<void> {
    const catalog = await api.ModelCatalog();
    this.set({ catalog, catalogError: '', catalogLoaded: true });
  }

  // Starts a download; a refusal goes to the caller. Until the first progress event the row
  // shows a starting record.
  async start(id: string): Promise<void> {
    await api.DownloadModel(id);
    this.set({ progress: { id, received: 0, total: 0 } });
    await this.reload().catch(() => {});
  }

  // Asks the native side to cancel; the end arrives as model:done.
  async cancel(id: string): Promise<void> {
    await api
      .CancelModelDownload(id)
      .catch((e: unknown) => console.error('model cancel failed', errorText(e)));
  }

  private set(change: Partial<TrackerState>): void {
    if (!this.alive) return;
    this.state = { ...this.state, ...change };
    this.listeners.forEach((fn) => fn());
  }
}

const noTracker: TrackerState = { catalog: [], catalogError: '', catalogLoaded: false, progress: null };
const noSubscription = () => () => {};

// The tracker's state for a component; the starting state while there is no tracker yet.
export function useTracker(tracker: DownloadTracker | null): TrackerState {
  return useSyncExternalStore(tracker ? tracker.subscribe : noSubscription, () =>
    tracker ? tracker.snapshot : noTracker,
  );
}
