// The settings save routine: the new config is shown at once and saved; a failure puts the
// previous config back everywhere and says why in a toast.

import { api, type Config } from '../bridge/api';
import { errorText } from '../lib/format';
import { toastError, toastSuccess } from '../shell/Toasts';
import { getPage, setPage } from './store';

export type SaveKind = 'hotkey';

// Saves the changed fields. Yields false when nothing could be saved (no config loaded yet, or
// the native side refused); text fields with their own copy reset it then.
export async function saveSettings(changes: Partial<Config>, kind?: SaveKind): Promise<boolean> {
  const prev = getPage().config;
  if (!prev) return false;
  const next: Config = { ...prev, ...changes };
  setPage({ config: next });
  try {
    await api.SetConfig(next);
  } catch (e) {
    // A later save built on this one already shows what the file holds; leave it.
    if (getPage().config === next) setPage({ config: prev });
    toastError(kind === 'hotkey' ? 'Hotkey unavailable' : 'Setting not saved', errorText(e));
    return false;
  }
  toastSuccess('Settings saved');
  return true;
}

// A patch: the save routine with the changed fields and no kind.
export function patchConfig(changes: Partial<Config>): Promise<boolean> {
  return saveSettings(changes);
}
