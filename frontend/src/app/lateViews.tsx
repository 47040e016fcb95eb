// The views and the palette that the start-up screen never shows. They live in chunks of their
// own, so the script parsed before the first paint stays small; preloadLateViews() fetches them
// once the shell is up, so a first visit normally finds them ready. Until a chunk is there, a
// view shows its own loading skeleton and the palette nothing.
import { deferred } from './deferred';

const settings = deferred(() => import('../views/settings/SettingsView').then((m) => m.SettingsView));
const models = deferred(() => import('../views/models/ModelsView').then((m) => m.ModelsView));
const palette = deferred(() => import('../palette/Palette').then((m) => m.Palette));

export const LateSettingsView = settings.Component;
export const LateModelsView = models.Component;
export const LatePalette = palette.Component;

export function preloadLateViews(): Promise<unknown> {
  return Promise.all([settings.preload(), models.preload(), palette.preload()]);
}
