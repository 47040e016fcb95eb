import { Mic } from 'lucide-react';
import { useEffect, useRef } from 'react';

import { levelHeight, subscribeLevels } from '../app/levels';
import { usePage } from '../app/store';

const barCount = 16;

// Bar scales for the newest levels, oldest first; a bar never drops below 0.08.
export function meterScales(values: readonly number[]): number[] {
  return values.map((v) => Math.max(0.08, v));
}

// A small live input meter: 16 bars that follow the levels only while recording. Levels set
// the bars' transforms directly; nothing re-renders for them.
export function InputMeter() {
  const recording = usePage((s) => s.uiState === 'recording');
  const bars = useRef<(HTMLSpanElement | null)[]>([]);

  useEffect(() => {
    const values = new Array<number>(barCount).fill(0);
    const paint = () =>
      meterScales(values).forEach((scale, i) => {
        const bar = bars.current[i];
        if (bar) bar.style.transform = `scaleY(${scale})`;
      });
    paint();
    if (!recording) return;
    const off = subscribeLevels((db) => {
      values.push(levelHeight(db));
      values.shift();
      paint();
    });
    return () => {
      off();
      values.fill(0);
      paint();
    };
  }, [recording]);

  return (
    <div className="input-meter" data-recording={recording} aria-hidden>
      <Mic size={15} />
      <span className="input-meter-bars">
        {Array.from({ length: barCount }, (_, i) => (
          <span
            key={i}
            className="input-meter-bar"
            ref={(el) => {
              bars.current[i] = el;
            }}
          />
        ))}
      </span>
    </div>
  );
}
