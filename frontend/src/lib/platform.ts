// Words that name a platform setting: the Windows build keeps the Windows wording, the Linux
// build names what the desktop really has. Everything else reads the same everywhere.
export const isWindows = __MURMEL_PLATFORM__ === 'windows';

// The system setting that scales text ("Windows text size is 125%").
export const textSizeName = isWindows ? 'Windows text size' : 'Desktop text size';

// The hotkey modifier stored as "win".
export const winKeyName = isWindows ? 'Win' : 'Super';
