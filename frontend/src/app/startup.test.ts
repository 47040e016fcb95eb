import { describe, expect, it } from 'vitest';

import { installFakeBridge, testConfig } from '../test/fakeBridge';
import { onResult, onState } from './recording';
import { loadPage } from './startup';
import { getPage, resetPage, transcriptPlaceholder } from './store';

const row = { id: 3, createdAt: '2026-12-15T09:30:00Z', text: 'older note', words: 2, durationMs: 1200 };
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('start-up calls', () => {
  it('apply every answer that arrives', async () => {
    resetPage();
    installFakeBridge({
      GetHistory: () => [row],
      GetStats: () => ({ recordings: 12345, words: 67890 }),
      GetTextScale: () => 1.25,
    });
    await loadPage(new AbortController().signal);
    const s = getPage();
    expect(s.config).toEqual(testConfig);
    expect(s.devices).toEqual(['Built-in Microphone']);
    expect(s.recent).toEqual([row]);
    expect(s.stats).toEqual({ recordings: 12345, words: 67890 });
    expect(s.textScale).toBe(1.25);
    expect(s.currentTranscript).toEqual(row);
    expect(s.displayKind).toBe('text');
    expect(s.displayText).toBe('older note');
  });

  it('leave each part at its initial value when its call fails, and apply the others', async () => {
    resetPage();
    const bridge = installFakeBridge({ GetStats: () => ({ recordings: 2, words: 9 }) });
    bridge.fail('GetConfig', 'settings file is damaged');
    bridge.fail('Devices', 'ffmpeg not found');
    bridge.fail('GetTextScale', 'no desktop');
    await loadPage(new AbortController().signal);
    const s = getPage();
    expect(s.config).toBeNull();
    expect(s.devices).toEqual([]);
    expect(s.textScale).toBe(1);
    expect(s.stats).toEqual({ recordings: 2, words: 9 });
  });

  it.each([0, -1])('ignore a text scale of %s', async (v) => {
    resetPage();
    installFakeBridge({ GetTextScale: () => v });
    await loadPage(new AbortController().signal);
    expect(getPage().textScale).toBe(1);
  });

  it('never let a late history answer replace a result that already arrived', async () => {
    resetPage();
    const bridge = installFakeBridge({ GetHistory: () => [row] });
    const history = bridge.hold('GetHistory');
    const done = loadPage(new AbortController().signal);
    onResult({ status: 'no_speech', text: '', meta: { durationMs: 500, clipboardCopied: false } });
    history.resolve([row]);
    await done;
    expect(getPage().recent).toEqual([row]);
    expect(getPage().currentTranscript).toBeNull();
    expect(getPage().displayText).not.toBe('older note');
  });

  it('mark a running recording only when no state event came first', async () => {
    resetPage();
    let bridge = installFakeBridge({ IsRecording: () => true });
    await loadPage(new AbortController().signal);
    expect(getPage().uiState).toBe('recording');
    expect(getPage().markers.startInstant).not.toBeNull();

    resetPage();
    bridge = installFakeBridge();
    const answer = bridge.hold('IsRecording');
    const done = loadPage(new AbortController().signal);
    onState('started');
    onState('stopped');
    answer.resolve(true);
    await done;
    expect(getPage().uiState).toBe('transcribing');
  });

  it('ask again while the app is still starting, and only for that refusal', async () => {
    resetPage();
    const bridge = installFakeBridge();
    let refusals = 2;
    bridge.answer('GetConfig', () => {
      if (refusals-- > 0) throw new Error('application is not ready');
      return { ...testConfig };
    });
    bridge.fail('GetStats', 'database is locked');
    await loadPage(new AbortController().signal);
    expect(getPage().config).toEqual(testConfig);
    expect(bridge.callsOf('GetConfig')).toHaveLength(3);
    expect(bridge.callsOf('GetStats')).toHaveLength(1);
  });

  it('apply nothing once the page is going away', async () => {
    resetPage();
    const bridge = installFakeBridge();
    const config = bridge.hold('GetConfig');
    const abort = new AbortController();
    const done = loadPage(abort.signal);
    await flush();
    abort.abort();
    config.resolve(testConfig);
    await done;
    expect(getPage().config).toBeNull();
    expect(getPage().displayText).toBe(transcriptPlaceholder);
  });
});
