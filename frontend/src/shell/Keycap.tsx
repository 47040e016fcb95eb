import './shell.css';

// The hotkey shown as text, in a keycap.
export function Keycap({ children, small = false }: { children: string; small?: boolean }) {
  return <kbd className={small ? 'keycap keycap-small' : 'keycap'}>{children}</kbd>;
}
