import { Minus, Square, X } from 'lucide-react';

import { setPage, usePage } from '../app/store';
import { windowOps } from '../bridge/transport';
import './shell.css';

// Asks the host whether the window is maximised and keeps the answer; failures are ignored.
export function refreshMaximised(): void {
  windowOps
    .isMaximised()
    .then((maximised) => setPage({ maximised }))
    .catch(() => {});
}

export function toggleMaximise(): void {
  windowOps
    .toggleMaximise()
    .then(refreshMaximised)
    .catch(() => {});
}

// Minimise, maximise or restore, and close to the tray. The labels are the accessible names
// and the native hover titles.
export function WindowControls() {
  const maximised = usePage((s) => s.maximised);
  const maxLabel = maximised ? 'Restore' : 'Maximise';
  return (
    <div className="window-controls">
      <button
        type="button"
        className="window-control"
        aria-label="Minimise"
        title="Minimise"
        onClick={() => void windowOps.minimise().catch(() => {})}
      >
        <Minus size={16} aria-hidden />
      </button>
      <button
        type="button"
        className="window-control"
        aria-label={maxLabel}
        title={maxLabel}
        onClick={toggleMaximise}
      >
        <Square size={maximised ? 11 : 13} aria-hidden />
      </button>
      <button
        type="button"
        className="window-control window-close"
        aria-label="Close to tray"
        title="Close to tray"
        onClick={() => void windowOps.hide().catch(() => {})}
      >
        <X size={17} aria-hidden />
      </button>
    </div>
  );
}
