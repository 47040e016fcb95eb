// The dictation state as the page follows it from the native events. The page never changes
// the ui state on its own: it waits for rec:state.

import { api, subscribe, type Result, type Unsubscribe } from '../bridge/api';
import { errorText } from '../lib/format';
import { toastError } from '../shell/Toasts';
import { getPage, setMarkers, setPage, transcriptPlaceholder, type PageState } from './store';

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

// rec:result: the outcome of one dictation. Its text (or notice) shows at once, straight from
// the event; every result then refreshes the totals and the two newest rows, which attach the
// shown transcript to its history row.
export function onResult(result: Result): void {
  setMarkers({ resultSeen: true });
  if (result.status === 'transcribed') {
    // Until the refresh names the row, the panel keeps its metadata out of sight and Copy waits
    // for the row (the native side has already put this text on the clipboard).
    setPage({ displayText: result.text, displayKind: 'text', transcriptPending: true });
  } else if (result.status === 'no_speech') {
    setPage({
      currentTranscript: null,
      displayText: 'No speech detected. Nothing was saved.',
      displayKind: 'notice',
      transcriptPending: false,
    });
  } else {
    setPage({
      currentTranscript: null,
      displayText: result.error || 'Transcription failed.',
      displayKind: 'notice',
      transcriptPending: false,
    });
  }
  refreshRecent(result).catch((e: unknown) => console.error('history refresh failed', errorText(e)));
}

// Refreshes never overlap in effect: only the newest one applies its rows, so an older answer
// that arrives late cannot replace what a newer dictation brought.
let refreshCount = 0;
let latestRefresh: Promise<void> = Promise.resolve();

// Refreshes the totals and the two newest rows, after a result or after a deletion in the
// History view (no result). Fails when the history could not be read; the list then stays.
// The two calls run side by side and their answers land in one update.
export function refreshRecent(result?: Result): Promise<void> {
  const mine = ++refreshCount;
  const run = async () => {
    const stats = api.GetStats().then(
      (s) => s,
      (e: unknown) => {
        console.error('stats refresh failed', errorText(e));
        return null;
      },
    );
    let recent;
    try {
      recent = await api.GetHistory('', 2);
    } catch (e) {
      const totals = await stats;
      if (mine !== refreshCount) throw e;
      // The shown transcript cannot be matched to a row: it stays shown, without a row.
      const unmatched = getPage().transcriptPending
        ? { currentTranscript: null, transcriptPending: false }
        : {};
      setPage({ ...(totals ? { stats: totals } : {}), ...unmatched });
      throw e;
    }
    const totals = await stats;
    if (mine !== refreshCount) return;
    const change: Partial<PageState> = { recent, ...(totals ? { stats: totals } : {}) };
    if (result?.status === 'transcribed') {
      const current = recent.find((r) => r.text === result.text) ?? recent[0] ?? null;
      Object.assign(change, { currentTranscript: current, displayText: result.text, displayKind: 'text' });
    } else if (result === undefined) {
      const first = recent[0];
      if (first)
        Object.assign(change, { currentTranscript: first, displayText: first.text, displayKind: 'text' });
      else
        Object.assign(change, {
          currentTranscript: null,
          displayText: transcriptPlaceholder,
          displayKind: 'empty',
        });
    }
    if (result === undefined || result.status === 'transcribed') change.transcriptPending = false;
    setPage(change);
    if (result?.status === 'transcribed' && !result.meta.clipboardCopied)
      toastError('Clipboard unavailable', result.text);
  };
  const done = run();
  latestRefresh = done.catch(() => {});
  return done;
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
  // A transcript shown from its result event copies once the refresh has named its row.
  if (getPage().transcriptPending) await latestRefresh;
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
