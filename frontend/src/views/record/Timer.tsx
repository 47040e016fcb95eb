import { useEffect, useState } from 'react';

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

// The running time of a recording, recomputed every 50 ms while recording and frozen at the
// last state change otherwise. Its own small component, so that only it re-renders.
export function Timer() {
  const uiState = usePage((s) => s.uiState);
  const elapsed = usePage((s) => s.elapsed);
  const [now, setNow] = useState(() => performance.now());

  useEffect(() => {
    if (uiState !== 'recording') return;
    const id = window.setInterval(() => setNow(performance.now()), 50);
    return () => window.clearInterval(id);
  }, [uiState]);

  const start = getPage().markers.startInstant;
  const shown = uiState === 'recording' && start !== null ? Math.max(0, now - start) : elapsed;
  const { mmss, tenths } = timerParts(shown);
  return (
    <p className="record-timer" role="timer" aria-label={`${mmss} point ${tenths}`}>
      <span aria-hidden>{mmss}</span>
      <span className="record-timer-tenths" aria-hidden>
        .{tenths}
      </span>
    </p>
  );
}
