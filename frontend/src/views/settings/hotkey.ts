// Reading a key press as a hotkey chord: modifiers in the order ctrl, alt, shift, win, then one
// key name the native hotkey parser accepts.

export const defaultHotkey = 'ctrl+alt+space';

// Keys whose value is only a modifier: capturing waits for the real key.
const modifierKeys = new Set(['Control', 'Alt', 'Shift', 'Meta', 'OS', 'Super', 'Hyper', 'AltGraph']);

const namedKeys: Record<string, string> = {
  ' ': 'space',
  ArrowLeft: 'left',
  ArrowRight: 'right',
  ArrowUp: 'up',
  ArrowDown: 'down',
  PageUp: 'pageup',
  PageDown: 'pagedown',
};

const acceptedKey =
  /^(?:[a-z0-9]|f(?:[1-9]|1\d|2[0-4])|space|enter|backspace|delete|left|right|up|down|home|end|pageup|pagedown)$/;

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export const isModifierOnly = (key: string): boolean => modifierKeys.has(key);

// The accepted key name of a key value, or null.
export function hotkeyKeyName(key: string): string | null {
  const name = namedKeys[key] ?? key.toLowerCase();
  return acceptedKey.test(name) ? name : null;
}

// The chord of a key press, or null when it has no accepted key or no modifier.
export function chordOf(e: KeyPress): string | null {
  const name = hotkeyKeyName(e.key);
  const mods: string[] = [];
  if (e.ctrlKey) mods.push('ctrl');
  if (e.altKey) mods.push('alt');
  if (e.shiftKey) mods.push('shift');
  if (e.metaKey) mods.push('win');
  if (name === null || mods.length === 0) return null;
  return [...mods, name].join('+');
}
