import { useEffect, useRef } from 'react';

import { levelText, subscribeLevels } from '../../app/levels';
import { getPage, usePage } from '../../app/store';
import { drawWave, WaveModel, type WaveColours } from './waveform';

function colours(el: Element): WaveColours {
  const style = getComputedStyle(el);
  return {
    record: style.getPropertyValue('--record').trim() || '#e5484d',
    bar: style.getPropertyValue('--wave-bar').trim() || '#c8c9c7',
  };
}

// The next display frame. Some embedded web views stop delivering animation frames to a page
// they do not paint often (seen in WebKitGTK without a compositor), so while the page is
// visible a timer stands in when no frame has come after two frame times.
function nextFrame(fn: () => void): () => void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    cancelAnimationFrame(raf);
    window.clearTimeout(timer);
    fn();
  };
  const raf = requestAnimationFrame(run);
  const timer = document.visibilityState === 'visible' ? window.setTimeout(run, 34) : 0;
  return () => {
    done = true;
    cancelAnimationFrame(raf);
    window.clearTimeout(timer);
  };
}

// The scrolling picture of the input level. Levels go straight into the model and the readout;
// a frame loop draws while the strip moves and stops once everything has decayed, so the view
// never re-renders for a level.
export function Waveform() {
  const uiState = usePage((s) => s.uiState);
  const theme = usePage((s) => s.theme);
  const accent = usePage((s) => s.accent);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const readoutRef = useRef<HTMLElement>(null);
  const model = useRef(new WaveModel());
  const frame = useRef<(() => void) | null>(null);

  // Levels while the view is shown.
  useEffect(
    () =>
      subscribeLevels((db) => {
        model.current.push(db);
        if (readoutRef.current) readoutRef.current.textContent = levelText(db);
      }),
    [],
  );

  // The drawing loop, restarted at every state change; one frame more on a size change or a
  // theme change.
  useEffect(() => {
    const canvas = canvasRef.current;
    const ctx = canvas?.getContext('2d');
    if (!canvas || !ctx) return;
    // Read once per run of the loop (it restarts on a theme or accent change): reading the
    // computed style every frame costs a style pass each time.
    const inks = colours(canvas);
    const paint = (advance: boolean) => {
      const ratio = window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
      const width = Math.round(canvas.clientWidth * ratio);
      const height = Math.round(canvas.clientHeight * ratio);
      if (canvas.width !== width) canvas.width = width;
      if (canvas.height !== height) canvas.height = height;
      const state = getPage().uiState;
      if (advance) model.current.step(state === 'recording');
      drawWave(ctx, width, height, ratio, model.current.columns, state, inks);
    };
    const loop = () => {
      paint(true);
      if (getPage().uiState !== 'idle' || model.current.moving()) frame.current = nextFrame(loop);
      else frame.current = null;
    };
    frame.current = nextFrame(loop);
    const observer = new ResizeObserver(() => {
      if (frame.current === null) paint(false);
    });
    observer.observe(canvas);
    return () => {
      frame.current?.();
      frame.current = null;
      observer.disconnect();
    };
  }, [uiState, theme, accent]);

  return (
    <div className="waveform" data-state={uiState}>
      <canvas ref={canvasRef} className="waveform-canvas" aria-hidden />
      <p className="waveform-readout" aria-hidden>
        peak <b ref={readoutRef}>{'\u2212120.0'}</b> dB
      </p>
    </div>
  );
}
