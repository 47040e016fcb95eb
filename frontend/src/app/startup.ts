// The start-up calls: the text scale, then config, devices, the two newest rows, totals and
// whether a recording runs, all at once. Each settles on its own; a failure leaves its part of
// the page at its initial value. The markers keep a late answer from replacing newer news.

import { api } from '../bridge/api';
import { usableTextScale } from '../theme/theme';
import { getPage, setMarkers, setPage } from './store';

// Runs the start-up calls; answers that arrive after signal has aborted are dropped.
export async function loadPage(signal: AbortSignal): Promise<void> {
  const live = () => !signal.aborted;

  const textScale = api
    .GetTextScale()
    .then((v) => live() && setPage({ textScale: usableTextScale(v) }))
    .catch(() => {});

  const calls = [
    api.GetConfig().then((config) => live() && setPage({ config })),
    api.Devices().then((devices) => live() && setPage({ devices })),
    api.GetHistory('', 2).then((recent) => {
      if (!live()) return;
      setPage({ recent });
      const first = recent[0];
      if (first && !getPage().markers.resultSeen)
        setPage({ currentTranscript: first, displayText: first.text, displayKind: 'text' });
    }),
    api.GetStats().then((stats) => live() && setPage({ stats })),
    api.IsRecording().then((recording) => {
      if (!live() || !recording || getPage().markers.stateSeen) return;
      setMarkers({ startInstant: performance.now() });
      setPage({ elapsed: 0, uiState: 'recording' });
    }),
  ];
  await Promise.allSettled([textScale, ...calls]);
}
