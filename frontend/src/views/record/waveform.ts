// The waveform strip's model, outside React: 160 column values fed from a queue of raw levels.
// While recording every level becomes one column; afterwards the strip decays and scrolls out.
// Kept apart from the canvas so it can be tested as data.

import { levelHeight } from '../../app/levels';

export const columnCount = 160;
const queueLimit = 160;

export class WaveModel {
  columns: number[] = new Array<number>(columnCount).fill(0);
  private queue: number[] = [];

  // A raw level (dB) joins the queue; past 160 waiting the oldest is dropped.
  push(db: number): void {
    this.queue.push(Number.isFinite(db) ? db : -120);
    if (this.queue.length > queueLimit) this.queue.shift();
  }

  // One frame: while recording the oldest queued level becomes the new column; otherwise the
  // newest column decays by 10 %. The strip moves one column to the left.
  step(recording: boolean): void {
    const level = this.queue.shift();
    const last = this.columns[columnCount - 1] ?? 0;
    const next = recording && level !== undefined ? levelHeight(level) : Math.max(0, last * 0.9);
    this.columns.push(next);
    this.columns.shift();
  }

  // Levels waiting to become columns.
  get queued(): number {
    return this.queue.length;
  }

  // Every value back to 0 and nothing queued: what the decay ends in.
  clear(): void {
    this.columns.fill(0);
    this.queue = [];
  }

  // Something still shows: the loop keeps running while any column is above 0.001.
  moving(): boolean {
    return this.columns.some((v) => v > 0.001);
  }
}

export interface WaveColours {
  record: string;
  bar: string;
}

// Draws the columns as rounded bars centred vertically; the newest in the record colour while
// recording, the rest in the wave-bar colour, all fainter while idle. Bars of one colour make
// one path, filled once.
export function drawWave(
  ctx: CanvasRenderingContext2D,
  width: number,
  height: number,
  ratio: number,
  columns: readonly number[],
  uiState: 'idle' | 'recording' | 'transcribing',
  colours: WaveColours,
): void {
  ctx.clearRect(0, 0, width, height);
  const w = width / columnCount;
  const bar = (i: number) => {
    const h = Math.max(2 * ratio, (columns[i] ?? 0) * height * 0.82);
    ctx.roundRect(i * w + 0.25 * w, (height - h) / 2, 0.5 * w, h, 2 * ratio);
  };
  const marked = uiState === 'recording' ? columns.length - 1 : -1;
  ctx.globalAlpha = uiState === 'idle' ? 0.34 : 0.82;
  ctx.fillStyle = colours.bar;
  ctx.beginPath();
  for (let i = 0; i < columns.length; i++) if (i !== marked) bar(i);
  ctx.fill();
  if (marked >= 0) {
    ctx.fillStyle = colours.record;
    ctx.beginPath();
    bar(marked);
    ctx.fill();
  }
  ctx.globalAlpha = 1;
}
