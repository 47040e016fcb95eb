// The page shell's model download tracker: it lives as long as the page, feeds the no-model
// banner, and says in a toast how each download ended, whatever view is shown.

import { useSyncExternalStore } from 'react';

import { api, type Done } from '../bridge/api';
import { errorText } from '../lib/format';
import { toastError, toastSuccess } from '../shell/Toasts';
import { DownloadTracker } from '../views/models/DownloadTracker';
import { setPage } from './store';

let current: DownloadTracker | null = null;
const watchers = new Set<() => void>();

function onDone(done: Done): void {
  if (done.status === 'installed') {
    api.GetConfig().then(
      (config) => setPage({ config }),
      (e: unknown) => console.error('config refresh failed', errorText(e)),
    );
    toastSuccess('Model installed');
  } else if (done.status === 'error') {
    toastError('Model download failed', done.error ?? '');
  }
}

// Creates the shell's tracker; the returned function discards it.
export function startShellTracker(): () => void {
  const tracker = new DownloadTracker(onDone);
  current = tracker;
  watchers.forEach((fn) => fn());
  return () => {
    tracker.dispose();
    if (current === tracker) current = null;
    watchers.forEach((fn) => fn());
  };
}

export function useShellTracker(): DownloadTracker | null {
  return useSyncExternalStore(
    (fn) => {
      watchers.add(fn);
      return () => watchers.delete(fn);
    },
    () => current,
  );
}
