import { describe, expect, it } from 'vitest';

import { matchScore, rankGroups } from './match';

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

describe('palette groups', () => {
  const items = [
    { group: 'Navigate', label: 'Go to History' },
    { group: 'Navigate', label: 'Go to Settings' },
    { group: 'Record', label: 'Start recording' },
    { group: 'Theme', label: 'Theme: Light' },
    { group: 'Theme', label: 'Theme: Dark' },
  ];
  const shown = (query: string) =>
    rankGroups(items, query).map((g) => `${g.group}: ${g.items.map((i) => i.label).join(', ')}`);

  it.each([
    [
      'a blank search keeps the table order',
      '  ',
      [
        'Navigate: Go to History, Go to Settings',
        'Record: Start recording',
        'Theme: Theme: Light, Theme: Dark',
      ],
    ],
    ['groups follow their best item', 'th', ['Theme: Theme: Light, Theme: Dark', 'Navigate: Go to History']],
    ['items follow their score inside a group', 'set', ['Navigate: Go to Settings']],
    [
      'equal best scores keep the table order',
      'g',
      ['Navigate: Go to History, Go to Settings', 'Theme: Theme: Light', 'Record: Start recording'],
    ],
    ['nothing left, no group', 'zzq', []],
  ])('%s', (_name, query, want) => {
    expect(shown(query)).toEqual(want);
  });
});
