import { Check } from 'lucide-react';

import { usePage, type AccentId } from '../app/store';
import { accents, setAccent } from './theme';
import './theme.css';

// Four round swatches, the current one pressed with a check mark and a double ring.
export function AccentPicker({
  size = 30,
  gap = 12,
  onPick,
}: {
  size?: number;
  gap?: number;
  onPick?: (id: AccentId) => void;
}) {
  const current = usePage((s) => s.accent);
  return (
    <div className="accent-picker" role="group" aria-label="Accent colour" style={{ gap }}>
      {accents.map((a) => (
        <button
          key={a.id}
          type="button"
          className="accent-choice"
          data-accent-id={a.id}
          style={{ width: size, height: size }}
          aria-label={a.label}
          title={a.label}
          aria-pressed={a.id === current}
          onClick={() => {
            setAccent(a.id);
            onPick?.(a.id);
          }}
        >
          {a.id === current && <Check size={14} strokeWidth={3} aria-hidden />}
        </button>
      ))}
    </div>
  );
}
