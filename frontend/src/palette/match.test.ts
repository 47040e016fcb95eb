import { describe, expect, it } from 'vitest';

import { matchScore } from './match';

const labels = [
  'Go to Record',
  'Go to History',
  'Go to Settings',
  'Start recording',
  'Cancel recording',
  'Theme: Light',
  'Theme: Dark',
  'Accent: Honey',
  'Language: Auto-detect (needs a multilingual model)',
];

// What stays for a search, best first.
const ranked = (query: string) =>
  labels
    .map((l) => [l, matchScore(l, query)] as const)
    .filter(([, s]) => s > 0)
    .sort((a, b) => b[1] - a[1])
    .map(([l]) => l);

describe('palette match', () => {
  it.each([
    ['tdark keeps Theme: Dark, drops Theme: Light', 'tdark', ['Theme: Dark']],
    ['letter case aside', 'THEME: d', ['Theme: Dark']],
    ['letters out of order drop the item', 'krad', []],
    [
      'a run at the start ranks over scattered letters',
      'can',
      ['Cancel recording', 'Language: Auto-detect (needs a multilingual model)'],
    ],
    ['word starts rank over a run inside a word', 'gh', ['Go to History', 'Theme: Light']],
    [
      'an unbroken run ranks over a broken one',
      'rec',
      ['Go to Record', 'Start recording', 'Cancel recording'],
    ],
    ['more typed than the label holds', 'theme: darkest', []],
  ])('%s', (_name, query, want) => {
    expect(ranked(query).slice(0, want.length)).toEqual(want);
    if (want.length === 0) expect(ranked(query)).toEqual([]);
  });

  it('an empty search keeps everything', () => {
    expect(ranked('')).toEqual(labels);
  });
});
