// Hover titles of a catalog row's bars.

export const accuracyNotes: Record<string, string> = {
  'tiny.en': 'Open ASR Leaderboard, 8-dataset mean: 12.81% word error rate.',
  'base.en': 'Open ASR Leaderboard, 8-dataset mean: 10.32% word error rate.',
  small:
    'Open ASR Leaderboard, 8-dataset mean: 8.59% word error rate, measured on small.en and used here as a proxy; the multilingual model has no leaderboard entry.',
  'large-v3-turbo-q5_0':
    'No published benchmark for the quantised build. Mirrors large-v3-turbo: 7.83% word error rate, Open ASR Leaderboard 8-dataset mean.',
  'large-v3-turbo': 'Open ASR Leaderboard, 8-dataset mean: 7.83% word error rate.',
};

export const speedNote =
  'Relative to model size: larger models cost more CPU time. Real speed depends on your machine.';

// The line above the catalog names where downloads go: the exact Windows folder in the Windows
// build, the folder the app really uses elsewhere (null while it is not known).
export function catalogLine(folder: string | null): string {
  const where =
    __MURMEL_PLATFORM__ === 'windows'
      ? '%LOCALAPPDATA%\\murmel\\models'
      : (folder ?? 'the murmel models folder');
  return `Downloaded from Hugging Face into ${where}. This is the only request murmel makes to the internet, and only when you press Get.`;
}
