// The page's global keys: Ctrl+K for the command palette, Escape to cancel a recording on the
// Record view, and the interface scale keys and Ctrl+wheel.

import { api } from '../bridge/api';
import { saveScale } from '../theme/theme';
import { getPage, setPaletteOpen, uiScaleOf } from './store';

// While the keyboard focus is in a text input or text area, Ctrl with a key or the wheel is
// left to the web view.
function inTextField(target: Element | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target instanceof HTMLTextAreaElement) return true;
  if (target instanceof HTMLInputElement) {
    const nonText = ['button', 'checkbox', 'radio', 'range', 'color', 'file', 'submit', 'reset', 'image'];
    return !nonText.includes(target.type);
  }
  return target.isContentEditable;
}

export function onGlobalKey(e: KeyboardEvent): void {
  const page = getPage();

  // Ctrl+K, or the Windows/Super key with K, without Alt: the palette.
  if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 'k') {
    if (page.hotkeyCapturing) return;
    e.preventDefault();
    setPaletteOpen(!page.paletteOpen);
    return;
  }

  // An Escape that already closed something (the palette, a menu, a drop-down list) has its
  // default suppressed by that layer, which also closes the palette before this handler runs.
  if (e.key === 'Escape') {
    if (e.defaultPrevented) return;
    if (!page.paletteOpen && page.uiState === 'recording' && page.view === 'record')
      api.CancelRecording().catch(() => {});
    return;
  }

  if (e.ctrlKey && !e.altKey && !inTextField(document.activeElement)) {
    const scale = uiScaleOf(page.config);
    let next: number | undefined;
    if (e.key === '=' || e.key === '+') next = scale + 0.1;
    else if (e.key === '-') next = scale - 0.1;
    else if (e.key === '0') next = 1;
    if (next === undefined) return;
    e.preventDefault();
    void saveScale(next);
  }
}

// Ctrl+wheel changes the interface scale instead of the web view's own zoom. Registered as a
// non-passive listener so that it may suppress the default.
export function onWheel(e: WheelEvent): void {
  if (!e.ctrlKey || e.altKey || inTextField(document.activeElement)) return;
  e.preventDefault();
  const scale = uiScaleOf(getPage().config);
  void saveScale(e.deltaY < 0 ? scale + 0.1 : scale - 0.1);
}

// Installs the key and wheel handlers on the window; the returned function removes them.
export function installShortcuts(): () => void {
  window.addEventListener('keydown', onGlobalKey);
  window.addEventListener('wheel', onWheel, { passive: false });
  return () => {
    window.removeEventListener('keydown', onGlobalKey);
    window.removeEventListener('wheel', onWheel);
  };
}
