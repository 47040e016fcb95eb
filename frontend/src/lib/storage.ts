// Local storage that never throws: a blocked or full storage reads as nothing stored and
// loses writes, and the caller's default applies.

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Ignored: the value lasts until the page reloads.
  }
}
