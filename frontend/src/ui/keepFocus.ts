import { useLayoutEffect, useRef, type FocusEvent, type RefObject } from 'react';

const controls = 'button, input, select, textarea, a[href], [tabindex]';

function takesFocus(el: HTMLElement): boolean {
  return !el.matches(':disabled') && el.tabIndex >= 0;
}

// Keeps the keyboard focus in a box whose controls change under it. When the control that had
// the focus goes away (a row's action replaced by another), the focus moves to the box's first
// control that takes it: whatever now stands in the box in its place. When it is disabled (a
// step button at its limit), the focus moves to the next control that takes it, else the one
// before. Failing that, the box itself takes it (when it has a tabindex). Without this the focus
// falls back to the document and the next Tab starts again from the top of the page. The
// returned handler goes on the box as its onFocus.
export function useKeepFocus(box: RefObject<HTMLElement | null>): (e: FocusEvent) => void {
  const last = useRef<HTMLElement | null>(null);

  // After every render of the box's owner: its controls may have changed.
  useLayoutEffect(() => {
    const el = box.current;
    const lost = last.current;
    if (!el || !lost) return;
    const gone = !lost.isConnected || !el.contains(lost);
    if (!gone && !lost.matches(':disabled')) return;
    // Only when nothing else took the focus (a disabled control may keep it in some engines).
    const active = document.activeElement;
    if (active && active !== document.body && active !== lost) {
      last.current = null;
      return;
    }
    const all = [...el.querySelectorAll<HTMLElement>(controls)];
    let to: HTMLElement | undefined;
    if (gone) {
      to = all.find(takesFocus);
    } else {
      const at = all.indexOf(lost);
      to = all.slice(at + 1).find(takesFocus) ?? all.slice(0, at).reverse().find(takesFocus);
    }
    to ??= el.hasAttribute('tabindex') ? el : undefined;
    last.current = to ?? null;
    to?.focus({ preventScroll: true });
  });

  return (e: FocusEvent) => {
    last.current = e.target as HTMLElement;
  };
}
