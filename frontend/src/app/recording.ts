// The dictation state as the page follows it from the native events. The page never changes
// the ui state on its own: it waits for rec:state.

import { subscribe, type Result, type Unsubscribe } from '../bridge/api';
import { getPage, setMarkers, setPage } from './store';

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
