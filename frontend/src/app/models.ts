// The model files on disk, read with ListModels into the page state, where the capture bar and
// the command palette both find them. Each asks for a fresh read when it needs one (the bar at
// its first show and when the configured model changes, the palette each time it opens); a
// failed read keeps the list as it was.

import { api } from '../bridge/api';
import { errorText } from '../lib/format';
import { setPage } from './store';

// Reads may overlap and settle in any order: an answer is taken unless the answer to a later
// read has already been taken (the later read saw the newer settings).
let issued = 0;
let applied = 0;

export async function refreshModels(): Promise<void> {
  const mine = ++issued;
  try {
    const list = await api.ListModels();
    if (mine < applied) return;
    applied = mine;
    setPage({ models: list });
  } catch (e) {
    console.error('model list refresh failed', errorText(e));
  }
}
