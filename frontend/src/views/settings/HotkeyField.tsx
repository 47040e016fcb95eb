import { useEffect, useRef, useState, type KeyboardEvent, type RefObject } from 'react';

import { saveSettings } from '../../app/save';
import { setHotkeyCapturing, usePage } from '../../app/store';
import { hotkeyLabel } from '../../lib/format';
import { toastError } from '../../shell/Toasts';
import { chordOf, isModifierOnly } from './hotkey';

// The read-only field that records a new hotkey from the next chord pressed: a click, Enter or
// Space starts capturing; Tab, Escape or leaving the field stops it. It shows the hotkey as the
// keycaps do ("Ctrl + Super + D" for the stored ctrl+win+d on Linux).
export function HotkeyField({
  id,
  labelledBy,
  describedBy,
  focusAfter,
  onSaved,
}: {
  id: string;
  labelledBy: string;
  describedBy: string;
  /** Takes the focus from the field once a chord is recorded (else it goes to the document). */
  focusAfter?: RefObject<HTMLElement | null>;
  onSaved: () => void;
}) {
  const hotkey = usePage((s) => s.config?.hotkey ?? '');
  const [capturing, setCapturing] = useState(false);
  const field = useRef<HTMLInputElement>(null);

  const capture = (on: boolean) => {
    setCapturing(on);
    setHotkeyCapturing(on);
  };
  // Ctrl+K goes back to the palette once the view is gone.
  useEffect(() => () => setHotkeyCapturing(false), []);

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (!capturing) {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        capture(true);
      }
      return;
    }
    if (e.key === 'Tab' || e.key === 'Escape') {
      capture(false);
      return;
    }
    // While capturing, the field owns every other key: page shortcuts (Ctrl+K, the zoom keys)
    // must not see the chord that is being recorded.
    e.stopPropagation();
    if (isModifierOnly(e.key)) return;
    e.preventDefault();
    const chord = chordOf(e);
    if (chord === null) {
      toastError('Use a modifier plus one key');
      return;
    }
    capture(false);
    if (focusAfter?.current) focusAfter.current.focus({ preventScroll: true });
    else field.current?.blur();
    void saveSettings({ hotkey: chord }, 'hotkey').then(onSaved);
  };

  return (
    <input
      ref={field}
      id={id}
      type="text"
      readOnly
      className={`field hotkey-field${capturing ? ' hotkey-field-capturing' : ''}`}
      value={capturing ? 'Press a chord…' : hotkey === '' ? '' : hotkeyLabel(hotkey)}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      onClick={() => capture(true)}
      onBlur={() => capture(false)}
      onKeyDown={onKeyDown}
    />
  );
}
