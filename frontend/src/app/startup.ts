// The start-up calls: the text scale, then config, devices, the two newest rows, totals and
// whether a recording runs, all at once. Each settles on its own; a failure leaves its part of
// the page at its initial value. The markers keep a late answer from replacing newer news.
//
// The window host loads the page while the app's own start-up may still run; until it has
// finished, guarded methods refuse with "application is not ready". That refusal is asked
// again shortly (for up to 20 s) instead of leaving the page without its settings.

import { api } from '../bridge/api';
import { errorText } from '../lib/format';
import { usableTextScale } from '../theme/theme';
import { getPage, setMarkers, setPage } from './store';

export const notReady = 'application is not ready';
const retryDelayMs = 250;
const retryLimit = 80;

function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal.addEventListener('abort', () => {
      clearTimeout(timer);
      resolve();
    });
  });
}

// Calls a guarded method, asking again while the app is still starting.
export async function whenReady<T>(call: () => Promise<T>, signal: AbortSignal): Promise<T> {
  for (let attempt = 1; ; attempt++) {
    try {
      return await call();
    } catch (e) {
      if (errorText(e) !== notReady || attempt >= retryLimit || signal.aborted) throw e;
    }
    await pause(retryDelayMs, signal);
  }
}

// Runs the start-up calls; answers that arrive after signal has aborted are dropped.
export async function loadPage(signal: AbortSignal): Promise<void> {
  const live = () => !signal.aborted;

  const textScale = api
    .GetTextScale()
    .then((v) => live() && setPage({ textScale: usableTextScale(v) }))
    .catch(() => {});

  const calls = [
    whenReady(api.GetConfig, signal).then((config) => live() && setPage({ config })),
    whenReady(api.Devices, signal).then((devices) => live() && setPage({ devices })),
    whenReady(() => api.GetHistory('', 2), signal).then((recent) => {
      if (!live()) return;
      setPage({ recent });
      const first = recent[0];
      if (first && !getPage().markers.resultSeen)
        setPage({ currentTranscript: first, displayText: first.text, displayKind: 'text' });
    }),
    whenReady(api.GetStats, signal).then((stats) => live() && setPage({ stats })),
    api.IsRecording().then((recording) => {
      if (!live() || !recording || getPage().markers.stateSeen) return;
      setMarkers({ startInstant: performance.now() });
      setPage({ elapsed: 0, uiState: 'recording' });
    }),
  ];
  await Promise.allSettled([textScale, ...calls]);
}
