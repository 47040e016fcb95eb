import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';

import { onResult, onState } from '../../app/recording';
import { getPage, resetPage, setPage } from '../../app/store';
import { installFakeBridge, testConfig } from '../../test/fakeBridge';
import { renderApp } from '../../test/renderApp';
import { timerParts } from './Timer';
import { Waveform } from './Waveform';
import { drawWave, WaveModel } from './waveform';

describe('timer', () => {
  it.each([
    [0, '00:00', '0'],
    [3_250, '00:03', '2'],
    [59_999, '00:59', '9'],
    [61_000, '01:01', '0'],
    [99 * 60_000 + 59_900, '99:59', '9'],
    [100 * 60_000 + 4_100, '100:04', '1'],
  ])('%s ms reads %s.%s', (ms, mmss, tenths) => {
    expect(timerParts(ms)).toEqual({ mmss, tenths });
  });
});

// A canvas context that notes the rectangles drawn, each with the colour its path is filled in.
function recordingContext() {
  const rects: { x: number; y: number; w: number; h: number; fill: string }[] = [];
  let fill = '';
  let path: { x: number; y: number; w: number; h: number }[] = [];
  const ctx = {
    clearRect: () => {},
    beginPath: () => {
      path = [];
    },
    roundRect: (x: number, y: number, w: number, h: number) => path.push({ x, y, w, h }),
    fill: () => rects.push(...path.map((r) => ({ ...r, fill }))),
    set fillStyle(v: string) {
      fill = v;
    },
    globalAlpha: 1,
  };
  return { ctx: ctx as unknown as CanvasRenderingContext2D, rects };
}

describe('waveform strip', () => {
  it.each([
    [-80, 2], // flat: 2 device pixels at ratio 1
    [-60, 2],
    [0, 100 * 0.82],
    [12, 100 * 0.82],
  ])('a level of %s dB draws the newest bar %s px high', (db, height) => {
    const model = new WaveModel();
    model.push(db);
    model.step(true);
    const { ctx, rects } = recordingContext();
    drawWave(ctx, 320, 100, 1, model.columns, 'recording', { record: 'red', bar: 'grey' });
    const newest = rects.at(-1)!;
    expect(newest.h).toBeCloseTo(height);
    expect(newest).toMatchObject({ fill: 'red', x: 159 * 2 + 0.5, w: 1 });
    expect(rects[0]!.fill).toBe('grey');
  });

  it('decays after the recording and then stops moving; keeps at most 160 queued levels', () => {
    const model = new WaveModel();
    for (let i = 0; i < 200; i++) model.push(0);
    for (let i = 0; i < 170; i++) model.step(true);
    // 160 levels were kept: after them the newest column decays.
    expect(model.columns.at(-1)).toBeCloseTo(0.9 ** 10);
    let frames = 0;
    while (model.moving()) {
      model.step(false);
      frames++;
    }
    expect(frames).toBeGreaterThan(60);
    expect(frames).toBeLessThan(300);
  });
});

describe('waveform painting', () => {
  // Paints are counted by their clearing of the canvas.
  function paintedWaveform() {
    let paints = 0;
    const { ctx } = recordingContext();
    Object.assign(ctx, { clearRect: () => paints++ });
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(ctx);
    vi.spyOn(HTMLCanvasElement.prototype, 'clientHeight', 'get').mockReturnValue(116);
    return { paints: () => paints };
  }

  it('paints when levels arrive, at most once a frame, then decays to a stop; nothing while hidden', () => {
    vi.useFakeTimers();
    try {
      resetPage();
      const bridge = installFakeBridge();
      const canvas = paintedWaveform();
      setPage({ uiState: 'recording' });
      render(<Waveform />);
      act(() => vi.advanceTimersByTime(40)); // the first paint, at the next frame
      const start = canvas.paints();
      expect(start).toBe(1);

      // Three levels in one frame: one paint, three columns.
      act(() => ['-20', '-30', '-40'].forEach((db) => bridge.emit('rec:level', Number(db))));
      act(() => vi.advanceTimersByTime(40));
      expect(canvas.paints()).toBe(start + 1);
      // No levels, no paints: nothing is drawn per frame for its own sake.
      act(() => vi.advanceTimersByTime(1000));
      expect(canvas.paints()).toBe(start + 1);

      // A hidden page paints nothing.
      const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
      act(() => bridge.emit('rec:level', -10));
      act(() => vi.advanceTimersByTime(1000));
      expect(canvas.paints()).toBe(start + 1);
      visibility.mockReturnValue('visible');

      // After the recording the strip decays on a 20-a-second tick, then stops.
      act(() => setPage({ uiState: 'transcribing' }));
      act(() => vi.advanceTimersByTime(10_000));
      const decayed = canvas.paints();
      expect(decayed - start).toBeGreaterThan(5);
      expect(decayed - start).toBeLessThan(10_000 / 50);
      act(() => vi.advanceTimersByTime(2000));
      expect(canvas.paints()).toBe(decayed);
    } finally {
      vi.useRealTimers();
      vi.restoreAllMocks();
    }
  });
});

describe('Record view', () => {
  it('follows a dictation: state line, orb name, hint, then the transcript with its metadata and Copy', async () => {
    const user = userEvent.setup();
    const row = {
      id: 5,
      createdAt: '2026-12-15T09:30:00Z',
      text: 'ship it today',
      words: 3,
      durationMs: 4200,
    };
    const bridge = installFakeBridge({ GetHistory: () => [] });
    await renderApp(bridge);
    expect(screen.getByText('Nothing dictated yet')).toBeInTheDocument();
    expect(screen.getByRole('status')).toHaveTextContent('Ready');
    expect(screen.getByText('Press to start')).toBeInTheDocument();

    await user.click(screen.getByRole('button', { name: 'Start recording' }));
    expect(bridge.callsOf('StartRecording')).toHaveLength(1);
    act(() => onState('started'));
    expect(screen.getByRole('status')).toHaveTextContent('Recording');
    expect(screen.getByText('Press to stop')).toBeInTheDocument();
    const stop = screen.getByRole('button', { name: 'Stop recording' });
    expect(stop).toHaveAttribute('title', 'Dictate (Ctrl + Alt + Space)');

    act(() => onState('stopped'));
    expect(screen.getByRole('button', { name: 'Transcribing' })).toBeDisabled();
    expect(screen.getByText('Preparing transcript')).toBeInTheDocument();

    bridge.answer('GetHistory', () => [row]);
    await act(async () => {
      onResult({ status: 'transcribed', text: row.text, meta: { durationMs: 4200, clipboardCopied: true } });
      onState('idle');
      await new Promise((r) => setTimeout(r, 0));
    });
    const panel = screen.getByRole('region', { name: 'Latest transcript' });
    expect(within(panel).getByText('ship it today')).toHaveAttribute('dir', 'auto');
    expect(within(panel).getByText(/3 words · 4\.2s · base\.en$/)).toBeInTheDocument();
    const recent = screen.getByRole('region', { name: 'Recent' });
    expect(within(recent).getAllByRole('listitem')).toHaveLength(1);

    await user.click(within(panel).getByRole('button', { name: 'Copy' }));
    expect(bridge.callsOf('CopyTranscript')).toEqual([[5]]);
    expect(within(panel).getByRole('button', { name: 'Copied' })).toBeInTheDocument();

    await user.click(within(recent).getByRole('button', { name: 'View all →' }));
    expect(getPage().view).toBe('history');
  });

  it('reads "Hold to talk" for push-to-talk, and the no-model banner shows without a model', async () => {
    await renderApp(
      installFakeBridge({ GetConfig: () => ({ ...testConfig, hotkeyMode: 'push', modelPath: '' }) }),
    );
    expect(screen.getByText('Hold to talk')).toBeInTheDocument();
    expect(screen.getByText('No speech model installed')).toBeInTheDocument();
  });

  it('a failed copy says so with the shown text', async () => {
    const user = userEvent.setup();
    const row = { id: 2, createdAt: '2026-12-15T09:30:00Z', text: 'keep this', words: 2, durationMs: 1000 };
    const bridge = installFakeBridge({ GetHistory: () => [row] });
    bridge.fail('CopyTranscript', 'no clipboard owner');
    await renderApp(bridge);
    await user.click(screen.getByRole('button', { name: 'Copy' }));
    expect(await screen.findByText('Clipboard unavailable')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Copy' })).toBeInTheDocument();
    vi.restoreAllMocks();
  });
});
