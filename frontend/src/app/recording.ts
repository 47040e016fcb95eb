// The dictation state as the page follows it from the native events. The page never changes
// the ui state on its own: it waits for rec:state.

import { api, subscribe, type Result, type Unsubscribe } from '../bridge/api';
import { getPage, setMarkers, setPage, transcriptPlaceholder } from './store';

// rec:start-source: the next recording was started by push-to-talk ("push") or otherwise.
export function onStartSource(text: string): void {
  setMarkers({ startSource: text === 'push' ? 'push' : 'toggle' });
}

// rec:state: one of the controller's state words.
export function onState(word: string): void {
  const { markers } = getPage();
  setMarkers({ stateSeen: true });
  const now = performance.now();
  const elapsedSoFar = () => (markers.startInstant === null ? {} : { elapsed: now - markers.startInstant });
  switch (word) {
    case 'started':
    case 'recording':
      setMarkers({ startInstant: now, startSource: null });
      setPage({ elapsed: 0, pushActive: markers.startSource === 'push', uiState: 'recording' });
      break;
    case 'stopped':
    case 'transcribing':
      setMarkers({ startInstant: null });
      setPage({ ...elapsedSoFar(), uiState: 'transcribing' });
      break;
    case 'cancelled':
    case 'idle':
      setMarkers({ startInstant: null, startSource: null });
      setPage({ ...elapsedSoFar(), pushActive: false, uiState: 'idle' });
      break;
  }
}

// rec:result: the outcome of one dictation.
export function onResult(_result: Result): void {
  setMarkers({ resultSeen: true });
}

// Reloads the totals and the two newest rows after a deletion in the History view, and shows
// the newest remaining row as the current transcript. Fails when the history cannot be read.
export async function refreshRecent(): Promise<void> {
  const [stats, recent] = await Promise.all([api.GetStats(), api.GetHistory('', 2)]);
  const first = recent[0];
  setPage({
    stats,
    recent,
    currentTranscript: first ?? null,
    displayText: first ? first.text : transcriptPlaceholder,
    displayKind: first ? 'text' : 'empty',
  });
}

// The shell's subscriptions for the life of the page; the returned function removes them.
export function subscribeRecording(): Unsubscribe {
  const offs = [
    subscribe('rec:start-source', onStartSource),
    subscribe('rec:state', onState),
    subscribe('rec:result', onResult),
    subscribe('rec:error', (text) => console.error('rec:error', text)),
  ];
  return () => offs.forEach((off) => off());
}
