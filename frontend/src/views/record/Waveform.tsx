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

// After a recording the strip decays and scrolls out at this pace: a few columns per tick, so it
// leaves as quickly as before while painting only 20 times a second.
const decayTickMs = 50;
const decayStepsPerTick = 3;

// The scrolling picture of the input level. Levels go straight into the model and the readout;
// nothing re-renders for a level. The canvas is painted at most once per display frame and
// only when something changed: while recording when levels have arrived (about 20 a second,
// each level one column), afterwards on a 20-per-second tick until everything has decayed.
// Nothing is painted while the page is hidden or the strip has collapsed.
export function Waveform() {
  const uiState = usePage((s) => s.uiState);
  const theme = usePage((s) => s.theme);
  const accent = usePage((s) => s.accent);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const readoutRef = useRef<HTMLElement>(null);
  const model = useRef(new WaveModel());
  const wake = useRef<() => void>(() => {});

  // Levels while the view is shown.
  useEffect(
    () =>
      subscribeLevels((db) => {
        model.current.push(db);
        if (readoutRef.current) readoutRef.current.textContent = levelText(db);
        wake.current();
      }),
    [],
  );

  // The painting, restarted at every state change; one paint more on a size change or a theme
  // change.
  useEffect(() => {
    const canvas = canvasRef.current;
    const ctx = canvas?.getContext('2d');
    if (!canvas || !ctx) return;
    const waves = model.current;
    // Read once per state (it restarts on a theme or accent change) at the first paint: reading
    // the computed style costs a style pass each time.
    let inks: WaveColours | null = null;
    const hidden = () => document.visibilityState === 'hidden';
    const paint = () => {
      inks ??= colours(canvas);
      const ratio = window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
      const width = Math.round(canvas.clientWidth * ratio);
      const height = Math.round(canvas.clientHeight * ratio);
      if (canvas.width !== width) canvas.width = width;
      if (canvas.height !== height) canvas.height = height;
      drawWave(ctx, width, height, ratio, waves.columns, getPage().uiState, inks);
    };

    let cancel: (() => void) | null = null;
    const schedule = (fn: () => void, ms?: number) => {
      if (cancel) return;
      if (ms === undefined) {
        cancel = nextFrame(() => {
          cancel = null;
          fn();
        });
      } else {
        const id = window.setTimeout(() => {
          cancel = null;
          fn();
        }, ms);
        cancel = () => window.clearTimeout(id);
      }
    };

    let run: () => void;
    if (uiState === 'recording') {
      // Each queued level becomes a column, painted once at the next frame.
      const take = () => {
        if (hidden()) return; // the queue keeps the newest levels for the next look
        while (waves.queued > 0) waves.step(true);
        paint();
      };
      run = () => {
        if (waves.queued > 0 && !hidden()) schedule(take);
      };
      wake.current = run;
    } else {
      // Decay and scroll out, then stop. A strip that cannot be seen (collapsed while idle, or
      // the page hidden) skips to the end of the decay at once.
      const tick = () => {
        if (hidden() || canvas.clientHeight === 0) {
          waves.clear();
          paint();
          return;
        }
        for (let i = 0; i < decayStepsPerTick; i++) waves.step(false);
        paint();
        if (waves.moving()) schedule(tick, decayTickMs);
      };
      run = () => {
        if (waves.moving()) schedule(tick, decayTickMs);
      };
      // Levels arriving now (the tail of a take) join the queue and are dropped by the decay.
      wake.current = () => {};
    }
    // The first paint waits for the next frame: measuring the canvas here, while the state
    // change is being committed, would force a style and layout pass of the whole page that
    // the frame then does again.
    schedule(() => {
      paint();
      run();
    });
    const observer = new ResizeObserver(() => {
      if (cancel === null) paint();
    });
    observer.observe(canvas);
    const onVisibility = () => {
      if (!hidden()) {
        paint();
        run();
      }
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      cancel?.();
      cancel = null;
      wake.current = () => {};
      observer.disconnect();
      document.removeEventListener('visibilitychange', onVisibility);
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
