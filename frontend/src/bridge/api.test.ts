import { afterEach, describe, expect, it, vi } from 'vitest';

import { installFakeBridge, testConfig } from '../test/fakeBridge';
import { api, subscribe } from './api';
import { BridgeUnavailableError } from './transport';

afterEach(() => vi.restoreAllMocks());

describe('bound methods', () => {
  it('pass their arguments in order and yield checked records', async () => {
    const bridge = installFakeBridge({
      GetHistory: () => [{ id: 7, createdAt: '2026-12-15T10:00:00Z', text: 'hi', words: 1, durationMs: 900 }],
    });
    await expect(api.GetHistory('tea', 2)).resolves.toHaveLength(1);
    expect(bridge.callsOf('GetHistory')).toEqual([['tea', 2]]);
    await expect(api.GetConfig()).resolves.toEqual(testConfig);
    await expect(api.StartRecording()).resolves.toBeUndefined();
  });

  it('fail with the native error text', async () => {
    const bridge = installFakeBridge();
    bridge.fail('StartRecording', 'cannot start while recording');
    await expect(api.StartRecording()).rejects.toThrow('cannot start while recording');
  });

  it('fail on an answer of the wrong shape instead of handing it on', async () => {
    installFakeBridge({ GetStats: () => ({ recordings: '3' }), Devices: () => ['ok', 4] });
    await expect(api.GetStats()).rejects.toThrow('GetStats: unexpected answer from the app');
    await expect(api.Devices()).rejects.toThrow('Devices: unexpected answer from the app');
  });

  it('fail clearly without the bridge', async () => {
    await expect(api.GetConfig()).rejects.toBeInstanceOf(BridgeUnavailableError);
  });
});

describe('event subscriptions', () => {
  it('deliver well-formed payloads until removed', () => {
    const bridge = installFakeBridge();
    const got: string[] = [];
    const off = subscribe('rec:state', (w) => got.push(w));
    bridge.emit('rec:state', 'started');
    off();
    bridge.emit('rec:state', 'idle');
    expect(got).toEqual(['started']);
  });

  it('drop malformed payloads with a console message', () => {
    const bridge = installFakeBridge();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const results: unknown[] = [];
    subscribe('rec:result', (r) => results.push(r));
    bridge.emit('rec:result', {
      status: 'transcribed',
      text: 'ok',
      meta: { durationMs: 1, clipboardCopied: true },
    });
    bridge.emit('rec:result', { status: 'weird', text: 'x', meta: { durationMs: 1, clipboardCopied: true } });
    bridge.emit('rec:result', null);
    bridge.emit('rec:result', {
      status: 'error',
      text: '',
      error: 5,
      meta: { durationMs: 0, clipboardCopied: false },
    });
    expect(results).toHaveLength(1);
    expect(warn).toHaveBeenCalledTimes(3);
    expect(warn.mock.calls[0]?.[0]).toContain('rec:result');
  });

  it('count a level that is not a finite number as -120 dB', () => {
    const bridge = installFakeBridge();
    const levels: number[] = [];
    subscribe('rec:level', (v) => levels.push(v));
    bridge.emit('rec:level', -23.5);
    bridge.emit('rec:level', null);
    bridge.emit('rec:level', 'loud');
    expect(levels).toEqual([-23.5, -120, -120]);
  });
});
