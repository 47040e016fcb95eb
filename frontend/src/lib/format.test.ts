import { describe, expect, it } from 'vitest';

import {
  dateText,
  durationText,
  errorText,
  fileName,
  hotkeyLabel,
  isEnglishOnly,
  modelLabel,
  sizeText,
} from './format';

describe('shared formats', () => {
  it.each([
    ['size', () => sizeText(147_964_211), '141 MB'],
    ['size', () => sizeText(500), '1 KB'],
    ['size', () => sizeText(0), '1 KB'],
    ['size', () => sizeText(1_048_575), '1024 KB'],
    ['size', () => sizeText(1_048_576), '1 MB'],
    ['size', () => sizeText(1536), '2 KB'],
    ['file name', () => fileName('/home/ada/models/ggml-base.en.bin'), 'ggml-base.en.bin'],
    ['file name', () => fileName('C:\\Users\\ada\\ggml-small.bin'), 'ggml-small.bin'],
    ['file name', () => fileName('/home/ada/models/'), '/home/ada/models/'],
    ['file name', () => fileName('plain.bin'), 'plain.bin'],
    ['model label', () => modelLabel('/m/ggml-base.en.bin'), 'base.en'],
    ['model label', () => modelLabel('/m/GGML-tiny.BIN'), 'GGML-tiny'],
    ['model label', () => modelLabel('/m/my-model.Bin'), 'my-model'],
    ['model label', () => modelLabel(''), 'Model not found'],
    ['English-only', () => isEnglishOnly('/m/ggml-base.en.bin'), true],
    ['English-only', () => isEnglishOnly('/m/ggml-tiny.EN.bin'), true],
    ['English-only', () => isEnglishOnly('en-model.bin'), true],
    ['English-only', () => isEnglishOnly('/m/ggml-small.bin'), false],
    ['English-only', () => isEnglishOnly('/m/ggml-medium.english.bin'), false],
    ['English-only', () => isEnglishOnly('/m.en./ggml-small.bin'), false],
    ['hotkey', () => hotkeyLabel('ctrl+alt+space'), 'Ctrl + Alt + Space'],
    ['hotkey', () => hotkeyLabel('ctrl+shift+f5'), 'Ctrl + Shift + F5'],
    ['hotkey', () => hotkeyLabel('Control+ALT+k'), 'Ctrl + Alt + K'],
    ['hotkey', () => hotkeyLabel('ctrl+win+d'), 'Ctrl + Super + D'],
    ['hotkey', () => hotkeyLabel(''), 'Loading…'],
    ['hotkey', () => hotkeyLabel(undefined), 'Loading…'],
    ['error', () => errorText(new Error('disk full')), 'disk full'],
    ['error', () => errorText({ message: 'from a plain object' }), 'from a plain object'],
    ['error', () => errorText(new Error('')), 'Error'],
    ['error', () => errorText(42), '42'],
    ['duration', () => durationText(950), '950 ms'],
    ['duration', () => durationText(999), '999 ms'],
    ['duration', () => durationText(1000), '1.0 sec'],
    ['duration', () => durationText(1500), '1.5 sec'],
    ['duration', () => durationText(83_260), '83.3 sec'],
    ['duration', () => durationText(0), '0 ms'],
    // Local calendar date: a late-evening UTC time written with an offset stays on its own day.
    ['date', () => dateText(new Date(2025, 11, 14, 23, 30).toISOString()), 'Dec 14, 2025'],
    ['date', () => dateText(new Date(2026, 0, 2, 0, 5).toISOString()), 'Jan 2, 2026'],
    ['date', () => dateText('not a time'), ''],
  ])('%s: %s', (_kind, f, want) => {
    expect(f()).toBe(want);
  });
});
