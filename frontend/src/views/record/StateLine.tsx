import { usePage } from '../../app/store';
import { hotkeyLabel } from '../../lib/format';
import { Keycap } from '../../shell/Keycap';

const words = { idle: 'Ready', recording: 'Recording', transcribing: 'Transcribing' } as const;

// The state word with its dot, announced politely to screen readers.
export function StateLine() {
  const uiState = usePage((s) => s.uiState);
  return (
    <p className="record-state" data-state={uiState} role="status" aria-live="polite">
      <span className="record-state-dot" aria-hidden />
      {words[uiState]}
    </p>
  );
}

// What the hotkey does next.
export function hintText(
  uiState: 'idle' | 'recording' | 'transcribing',
  pushActive: boolean,
  hotkeyMode?: string,
) {
  if (uiState === 'transcribing') return 'Preparing transcript';
  if (uiState === 'recording') return pushActive ? 'Release to stop' : 'Press to stop';
  return hotkeyMode === 'push' ? 'Hold to talk' : 'Press to start';
}

export function Hint() {
  const uiState = usePage((s) => s.uiState);
  const pushActive = usePage((s) => s.pushActive);
  const config = usePage((s) => s.config);
  return (
    <p className="record-hint">
      <Keycap small>{hotkeyLabel(config?.hotkey)}</Keycap>
      <span>{hintText(uiState, pushActive, config?.hotkeyMode)}</span>
    </p>
  );
}
