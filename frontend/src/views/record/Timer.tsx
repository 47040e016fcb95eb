import { useLayoutEffect, useRef } from 'react';

import { getPage, usePage } from '../../app/store';

// mm:ss and the tenths digit of a duration; the minutes are not limited to 59 and take a third
// digit past 99.
export function timerParts(ms: number): { mmss: string; tenths: string } {
  const t = Math.max(0, Math.floor(ms));
  const minutes = Math.floor(t / 60000);
  const seconds = Math.floor(t / 1000) % 60;
  return {
    mmss: `${String(minutes).padStart(2, '0')}:${String(seconds).padStart(2, '0')}`,
    tenths: String(Math.floor(t / 100) % 10),
  };
}

function timerLabel({ mmss, tenths }: { mmss: string; tenths: string }): string {
  return `${mmss} point ${tenths}`;
}

// The running time of a recording, recomputed every 50 ms while recording and frozen at the
// last state change otherwise. While recording the digits are written straight into the text
// nodes, and only when they change (ten times a second): nothing re-renders for the clock.
export function Timer() {
  const uiState = usePage((s) => s.uiState);
  const elapsed = usePage((s) => s.elapsed);
  const timer = useRef<HTMLParagraphElement>(null);
  const minutes = useRef<HTMLSpanElement>(null);
  const tenthsDigit = useRef<HTMLSpanElement>(null);

  // Before the first paint, so a view shown again during a take never flashes the start value.
  useLayoutEffect(() => {
    if (uiState !== 'recording') return;
    const tick = () => {
      const start = getPage().markers.startInstant;
      if (start === null) return;
      const parts = timerParts(performance.now() - start);
      const label = timerLabel(parts);
      if (timer.current?.getAttribute('aria-label') === label) return;
      timer.current?.setAttribute('aria-label', label);
      if (minutes.current) minutes.current.textContent = parts.mmss;
      if (tenthsDigit.current) tenthsDigit.current.textContent = `.${parts.tenths}`;
    };
    tick();
    const id = window.setInterval(tick, 50);
    return () => window.clearInterval(id);
  }, [uiState]);

  // A recording starts from the elapsed value of its start (zero); the clock takes over at once.
  const parts = timerParts(elapsed);
  return (
    // A new paragraph at every state change: the digits written directly are not React's to
    // compare against.
    <p key={uiState} ref={timer} className="record-timer" role="timer" aria-label={timerLabel(parts)}>
      <span ref={minutes} aria-hidden>
        {parts.mmss}
      </span>
      <span ref={tenthsDigit} className="record-timer-tenths" aria-hidden>
        .{parts.tenths}
      </span>
    </p>
  );
}
