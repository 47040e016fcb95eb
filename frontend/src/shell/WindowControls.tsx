import { Minus, Square, X } from 'lucide-react';

import { setPage, usePage } from '../app/store';
import { subscribe, type Unsubscribe } from '../bridge/api';
import { windowOps } from '../bridge/transport';
import './shell.css';

// How many window states the host has pushed so far. An answer to a question asked before the
// latest push is older news than that push and is dropped.
let pushes = 0;

// Asks the host whether the window is maximised and keeps the answer, unless the host has
// reported a change since the question was asked; failures are ignored.
export function refreshMaximised(): void {
  const asked = pushes;
  windowOps
    .isMaximised()
    .then((maximised) => {
      if (asked === pushes) setPage({ maximised });
    })
    .catch(() => {});
}

// Follows the window state the host pushes whenever the window manager changes it: a click's
// effect arrives after the click's own question may have been answered.
export function followWindowState(): Unsubscribe {
  return subscribe('window:state', (state) => {
    pushes += 1;
    setPage({ maximised: state.maximised });
  });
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
