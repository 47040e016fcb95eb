import { afterEach, describe, expect, it, vi } from 'vitest';

import { BridgeUnavailableError, call, errorText, on, type MurmelHost } from './bridge';

// A stand-in for the host's window.murmel: calls answered by a table, events delivered by hand.
function fakeHost(answers: Record<string, (...args: unknown[]) => Promise<unknown>>) {
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const host: MurmelHost = {
    call: vi.fn((method: string, ...args: unknown[]) => {
      const answer = answers[method];
      return answer ? answer(...args) : Promise.reject(`unknown method "${method}"`);
    }),
    on: (event, fn) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(fn);
      return () => set.delete(fn);
    },
    window: {
      show: async () => {},
      hide: async () => {},
      minimise: async () => {},
      toggleMaximise: async () => {},
      isMaximised: async () => false,
      startDrag: async () => {},
    },
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((fn) => fn(payload));
  window.murmel = host;
  return { host, emit };
}

afterEach(() => {
  delete window.murmel;
});

describe('call', () => {
  it('passes the arguments in order and yields the result', async () => {
    const { host } = fakeHost({ GetHistory: async (q, n) => [{ id: 1, q, n }] });
    await expect(call('GetHistory', 'tea', 2)).resolves.toEqual([{ id: 1, q: 'tea', n: 2 }]);
    expect(host.call).toHaveBeenCalledWith('GetHistory', 'tea', 2);
  });

  it('turns a null result into undefined', async () => {
    fakeHost({ StartRecording: async () => null });
    await expect(call('StartRecording')).resolves.toBeUndefined();
  });

  it('rejects with the native error text, also when the host rejects with a bare string', async () => {
    fakeHost({ StopRecording: async () => Promise.reject(new Error('cannot stop while idle')) });
    await expect(call('StopRecording')).rejects.toThrow('cannot stop while idle');
    await expect(call('Nope')).rejects.toThrow('unknown method "Nope"');
    const err = await call('Nope').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
  });

  it('fails clearly without the bridge', async () => {
    await expect(call('Ping')).rejects.toBeInstanceOf(BridgeUnavailableError);
  });
});

describe('on', () => {
  it('delivers every payload until unsubscribed', () => {
    const { emit } = fakeHost({});
    const got: unknown[] = [];
    const off = on<string>('rec:state', (p) => got.push(p));
    emit('rec:state', 'started');
    emit('rec:level', 0.5);
    emit('rec:state', 'stopped');
    off();
    emit('rec:state', 'idle');
    expect(got).toEqual(['started', 'stopped']);
  });

  it('is harmless without the bridge', () => {
    const off = on('rec:state', () => {});
    expect(() => off()).not.toThrow();
  });
});

describe('errorText', () => {
  it.each([
    [new Error('disk full'), 'disk full'],
    ['plain text', 'plain text'],
    [42, '42'],
  ])('%s', (input, want) => {
    expect(errorText(input)).toBe(want);
  });
});
