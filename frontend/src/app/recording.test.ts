import { afterEach, describe, expect, it, vi } from 'vitest';

import type { Result, Transcript } from '../bridge/api';
import * as toasts from '../shell/Toasts';
import { installFakeBridge } from '../test/fakeBridge';
import { levelHeight, levelText } from './levels';
import { copyLast, onResult, onStartSource, onState, refreshRecent, startOrStop } from './recording';
import { getPage, resetPage, setPage, transcriptPlaceholder, usePage } from './store';

const flush = () => new Promise((r) => setTimeout(r, 0));
const row = (id: number, text: string): Transcript => ({
  id,
  createdAt: '2026-12-15T09:30:00Z',
  text,
  words: text.split(' ').length,
  durationMs: 1500,
});
const result = (status: Result['status'], text = '', extra: Partial<Result> = {}): Result => ({
  status,
  text,
  meta: { durationMs: 1500, clipboardCopied: true },
  ...extra,
});

afterEach(() => vi.restoreAllMocks());

describe('state events', () => {
  // Each case: events in order (s: a rec:state word, p: rec:start-source), then what shows.
  it.each([
    { events: ['s:started'], ui: 'recording', push: false },
    { events: ['p:push', 's:started'], ui: 'recording', push: true },
    { events: ['p:push', 's:recording', 's:stopped'], ui: 'transcribing', push: true },
    { events: ['p:push', 's:started', 's:cancelled'], ui: 'idle', push: false },
    { events: ['s:started', 's:stopped', 's:transcribing', 's:idle'], ui: 'idle', push: false },
    // The start source is forgotten at each start: a later toggle start is not push-to-talk.
    { events: ['p:push', 's:started', 's:idle', 's:started'], ui: 'recording', push: false },
    { events: ['s:started', 's:whatever'], ui: 'recording', push: false },
  ])('$events → $ui (push $push)', ({ events, ui, push }) => {
    resetPage();
    for (const e of events) {
      const [kind, word] = e.split(':') as [string, string];
      if (kind === 's') onState(word);
      else onStartSource(word);
    }
    expect(getPage().uiState).toBe(ui);
    expect(getPage().pushActive).toBe(push);
    expect(getPage().markers.stateSeen).toBe(true);
  });

  it('freeze the elapsed time at the stop, and never count the transcription', () => {
    resetPage();
    const now = vi.spyOn(performance, 'now');
    now.mockReturnValue(1000);
    onState('started');
    now.mockReturnValue(4250);
    onState('stopped');
    now.mockReturnValue(9000);
    onState('transcribing');
    onState('idle');
    expect(getPage().elapsed).toBe(3250);
    expect(getPage().markers.startInstant).toBeNull();
  });
});

describe('result events', () => {
  it.each([
    {
      name: 'no speech shows its notice',
      res: result('no_speech'),
      text: 'No speech detected. Nothing was saved.',
      kind: 'notice',
    },
    {
      name: 'an error shows its text',
      res: result('error', '', { error: 'ffmpeg: device busy' }),
      text: 'ffmpeg: device busy',
      kind: 'notice',
    },
    { name: 'an error without text', res: result('error'), text: 'Transcription failed.', kind: 'notice' },
  ])('$name, with no current transcript', async ({ res, text, kind }) => {
    resetPage();
    installFakeBridge({ GetHistory: () => [row(1, 'older')] });
    setPage({ currentTranscript: row(1, 'older'), displayKind: 'text', displayText: 'older' });
    onResult(res);
    await flush();
    expect(getPage()).toMatchObject({ displayText: text, displayKind: kind, currentTranscript: null });
    expect(getPage().recent).toEqual([row(1, 'older')]);
  });

  it('a transcript whose text also stands in an older row attaches to the newest row with that text', async () => {
    resetPage();
    const rows = [row(9, 'other words'), row(7, 'hello there'), row(3, 'hello there')];
    const bridge = installFakeBridge({
      GetHistory: () => rows,
      GetStats: () => ({ recordings: 3, words: 6 }),
    });
    onResult(result('transcribed', 'hello there'));
    await flush();
    expect(bridge.callsOf('GetHistory')).toEqual([['', 2]]);
    expect(getPage().currentTranscript?.id).toBe(7);
    expect(getPage()).toMatchObject({
      displayText: 'hello there',
      displayKind: 'text',
      stats: { recordings: 3 },
    });
  });

  it('a transcript shows from its event before the refresh answers; the row arrives in one update', async () => {
    resetPage();
    const bridge = installFakeBridge({ GetStats: () => ({ recordings: 2, words: 5 }) });
    const history = bridge.hold('GetHistory');
    setPage({
      currentTranscript: row(1, 'older'),
      displayKind: 'text',
      displayText: 'older',
      recent: [row(1, 'older')],
    });
    onResult(result('transcribed', 'just said'));
    expect(getPage()).toMatchObject({
      displayText: 'just said',
      displayKind: 'text',
      transcriptPending: true,
    });

    // Copy in the meantime waits for the row and copies the new transcript, never the older one.
    const copied = copyLast();
    await flush();
    expect(bridge.callsOf('CopyTranscript')).toEqual([]);
    const updates = vi.fn();
    const off = usePage.subscribe(updates);
    history.resolve([row(2, 'just said'), row(1, 'older')]);
    expect(await copied).toBe(true);
    off();
    expect(bridge.callsOf('CopyTranscript')).toEqual([[2]]);
    expect(updates).toHaveBeenCalledTimes(1);
    expect(getPage()).toMatchObject({
      currentTranscript: { id: 2 },
      displayText: 'just said',
      transcriptPending: false,
      stats: { recordings: 2 },
    });
  });

  it('a transcript whose row cannot be read stays shown, without a row to copy', async () => {
    resetPage();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const bridge = installFakeBridge();
    bridge.fail('GetHistory', 'database is locked');
    setPage({ currentTranscript: row(1, 'older'), displayKind: 'text', displayText: 'older' });
    onResult(result('transcribed', 'still here'));
    await flush();
    expect(getPage()).toMatchObject({
      displayText: 'still here',
      currentTranscript: null,
      transcriptPending: false,
    });
    expect(await copyLast()).toBe(false);
    expect(bridge.callsOf('CopyTranscript')).toEqual([]);
  });

  it('a transcript the native side could not put on the clipboard is shown, with a toast saying so', async () => {
    resetPage();
    const toast = vi.spyOn(toasts, 'toastError').mockImplementation(() => {});
    installFakeBridge({ GetHistory: () => [row(4, 'said this')] });
    onResult(result('transcribed', 'said this', { meta: { durationMs: 900, clipboardCopied: false } }));
    await flush();
    expect(getPage().displayText).toBe('said this');
    expect(toast).toHaveBeenCalledWith('Clipboard unavailable', 'said this');
  });

  it('a failing refresh keeps the list and totals; a failing stats call still refreshes the list', async () => {
    resetPage();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const bridge = installFakeBridge();
    setPage({ recent: [row(1, 'kept')], stats: { recordings: 1, words: 1 } });
    bridge.fail('GetHistory', 'database is locked');
    bridge.fail('GetStats', 'database is locked');
    onResult(result('transcribed', 'new'));
    await flush();
    expect(getPage().recent).toEqual([row(1, 'kept')]);
    expect(getPage().stats).toEqual({ recordings: 1, words: 1 });
    expect(console.error).toHaveBeenCalledWith('history refresh failed', 'database is locked');

    bridge.answer('GetHistory', () => [row(2, 'fresh')]);
    await refreshRecent();
    expect(getPage()).toMatchObject({ recent: [row(2, 'fresh')], displayText: 'fresh', displayKind: 'text' });
  });

  it('a refresh after the last row was deleted shows the placeholder', async () => {
    resetPage();
    installFakeBridge();
    setPage({ currentTranscript: row(1, 'gone'), displayText: 'gone', displayKind: 'text' });
    await refreshRecent();
    expect(getPage()).toMatchObject({
      currentTranscript: null,
      displayText: transcriptPlaceholder,
      displayKind: 'empty',
    });
  });

  it('an older refresh answering late does not replace a newer one', async () => {
    resetPage();
    const bridge = installFakeBridge();
    const slow = bridge.hold('GetHistory');
    const first = refreshRecent(result('transcribed', 'first'));
    await flush();
    bridge.answer('GetHistory', () => [row(2, 'second'), row(1, 'first')]);
    await refreshRecent(result('transcribed', 'second'));
    slow.resolve([row(1, 'first')]);
    await first;
    expect(getPage().currentTranscript?.id).toBe(2);
    expect(getPage().recent).toHaveLength(2);
  });
});

describe('record button', () => {
  it('issues one start for two quick clicks, and nothing while transcribing', async () => {
    resetPage();
    const bridge = installFakeBridge();
    const start = bridge.hold('StartRecording');
    startOrStop();
    startOrStop();
    expect(bridge.callsOf('StartRecording')).toHaveLength(1);
    start.resolve();
    await flush();
    expect(getPage().markers.callInFlight).toBe(false);
    // The page waits for the event: no state change of its own.
    expect(getPage().uiState).toBe('idle');
    setPage({ uiState: 'transcribing' });
    startOrStop();
    expect(bridge.callsOf('StopRecording')).toHaveLength(0);
  });

  it('a failed start clears the in-flight mark and changes nothing shown', async () => {
    resetPage();
    const bridge = installFakeBridge();
    bridge.fail('StartRecording', 'cannot start while transcribing');
    startOrStop();
    await flush();
    expect(getPage().markers.callInFlight).toBe(false);
    expect(getPage().uiState).toBe('idle');
  });
});

describe('levels', () => {
  it.each([
    [-120, 0, '−120.0'],
    [-60, 0, '−60.0'],
    [-30, 0.5, '−30.0'],
    [0, 1, '0.0'],
    [6, 1, '6.0'],
    [Number.NaN, 0, '−120.0'],
  ])('%s dB → height %s, readout %s', (db, height, text) => {
    expect(levelHeight(db)).toBeCloseTo(height);
    expect(levelText(db)).toBe(text);
  });
});
