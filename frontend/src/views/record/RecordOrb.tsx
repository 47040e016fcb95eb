import { Mic } from 'lucide-react';

import { startOrStop } from '../../app/recording';
import { usePage } from '../../app/store';
import { hotkeyLabel } from '../../lib/format';

// The record button inside its two decorative rings: starts or stops a dictation; while the
// native side transcribes it shows a spinner and is disabled.
export function RecordOrb() {
  const uiState = usePage((s) => s.uiState);
  const hotkey = usePage((s) => s.config?.hotkey);
  const name =
    uiState === 'recording'
      ? 'Stop recording'
      : uiState === 'transcribing'
        ? 'Transcribing'
        : 'Start recording';
  const title = uiState === 'transcribing' ? 'Transcribing' : `Dictate (${hotkeyLabel(hotkey)})`;
  return (
    <div className="record-orb" data-state={uiState}>
      <span className="record-orb-ring record-orb-outer" aria-hidden />
      <span className="record-orb-ring record-orb-middle" aria-hidden />
      <button
        type="button"
        className="record-button"
        aria-label={name}
        title={title}
        disabled={uiState === 'transcribing'}
        onClick={startOrStop}
      >
        {uiState === 'transcribing' ? (
          <span className="record-spinner" aria-hidden />
        ) : (
          <Mic className="record-mic" size={44} fill="currentColor" aria-hidden />
        )}
      </button>
    </div>
  );
}
