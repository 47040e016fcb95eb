// The dictation state as the page follows it from the native events. The page never changes
// the ui state on its own: it waits for rec:state.

import { api, subscribe, type Result, type Unsubscribe } from '../bridge/api';
import { errorText } from '../lib/format';
import { toastError } from '../shell/Toasts';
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

// rec:result: the outcome of one dictation. A result without a transcript shows its notice at
// once; every result then refreshes the totals and the two newest rows.
export function onResult(result: Result): void {
  setMarkers({ resultSeen: true });
  if (result.status === 'no_speech') {
    setPage({
      currentTranscript: null,
      displayText: 'No speech detected. Nothing was saved.',
      displayKind: 'notice',
    });
  } else if (result.status === 'error') {
    setPage({
      currentTranscript: null,
      displayText: result.error || 'Transcription failed.',
      displayKind: 'notice',
    });
  }
  refreshRecent(result).catch((e: unknown) => console.error('history refresh failed', errorText(e)));
}

// Refreshes never overlap in effect: only the newest one applies its rows, so an older answer
// that arrives late cannot replace what a newer dictation brought.
let refreshCount = 0;

// Refreshes the totals and the two newest rows, after a result or after a deletion in the
// History view (no result). Fails when the history could not be read; the list then stays.
export async function refreshRecent(result?: Result): Promise<void> {
  const mine = ++refreshCount;
  try {
    const stats = await api.GetStats();
    if (mine === refreshCount) setPage({ stats });
  } catch (e) {
    console.error('stats refresh failed', errorText(e));
  }
  const recent = await api.GetHistory('', 2);
  if (mine !== refreshCount) return;
  setPage({ recent });
  if (result?.status === 'transcribed') {
    const current = recent.find((r) => r.text === result.text) ?? recent[0] ?? null;
    setPage({ currentTranscript: current, displayText: result.text, displayKind: 'text' });
    if (!result.meta.clipboardCopied) toastError('Clipboard unavailable', result.text);
  } else if (result === undefined) {
    const first = recent[0];
    if (first) setPage({ currentTranscript: first, displayText: first.text, displayKind: 'text' });
    else setPage({ currentTranscript: null, displayText: transcriptPlaceholder, displayKind: 'empty' });
  }
}

// The record button (and the palette's start and stop items): start while idle, stop while
// recording, nothing while transcribing or while an earlier start or stop is still in flight.
// A failed call shows nothing here: the native side reports it.
export function startOrStop(): void {
  const { uiState, markers } = getPage();
  if (markers.callInFlight) return;
  let pending: Promise<unknown>;
  if (uiState === 'idle') {
    setMarkers({ startSource: 'toggle', callInFlight: true });
    pending = api.StartRecording();
  } else if (uiState === 'recording') {
    setMarkers({ callInFlight: true });
    pending = api.StopRecording();
  } else {
    return;
  }
  pending.catch(() => {}).finally(() => setMarkers({ callInFlight: false }));
}

// Escape on the Record view and the palette's "Cancel recording"; a failure is ignored.
export function cancelRecording(): void {
  api.CancelRecording().catch(() => {});
}

// Copies the current transcript. From the Copy button a failure says so in a toast with the
// shown text. Yields whether the clipboard now holds it.
export async function copyLast({ fromButton = false } = {}): Promise<boolean> {
  const { currentTranscript } = getPage();
  if (!currentTranscript) return false;
  try {
    await api.CopyTranscript(currentTranscript.id);
    return true;
  } catch (e) {
    if (fromButton) toastError('Clipboard unavailable', getPage().displayText);
    else console.error('copy failed', errorText(e));
    return false;
  }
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
