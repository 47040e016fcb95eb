// The palette's filter: an item stays only when the typed characters occur in its label in the
// same order, letter case aside; the score says how good the best such placement is, so that
// matches at the start of words and unbroken runs rank first. 0 means "not a match".

const startOfLabel = 8;
const startOfWord = 6;
const run = 5;
const plain = 1;
const gapCost = 0.1;

function wordStart(label: string, i: number): boolean {
  if (i === 0) return true;
  const before = label[i - 1]!;
  return /[\s:()\-_/.]/.test(before) || (/[a-z]/.test(before) && /[A-Z]/.test(label[i]!));
}

// The best score of placing every character of query, in order, in label; 0 when impossible.
// best[j][i]: the best score with the first j query characters placed, the j-th at label[i].
export function matchScore(label: string, query: string): number {
  if (query === '') return 1;
  const l = label.toLowerCase();
  const q = query.toLowerCase();
  if (q.length > l.length) return 0;
  let prev: number[] = new Array<number>(l.length).fill(-Infinity);
  for (let j = 0; j < q.length; j++) {
    const cur: number[] = new Array<number>(l.length).fill(-Infinity);
    // The best earlier placement seen so far, less a small cost for each skipped character.
    let bestBefore = j === 0 ? 0 : -Infinity;
    for (let i = 0; i < l.length; i++) {
      if (l[i] === q[j]) {
        const bonus = i === 0 ? startOfLabel : wordStart(label, i) ? startOfWord : plain;
        const fromRun = j > 0 && i > 0 && prev[i - 1]! > -Infinity ? prev[i - 1]! + bonus + run : -Infinity;
        const fromGap = bestBefore > -Infinity ? bestBefore + bonus : -Infinity;
        cur[i] = Math.max(fromRun, fromGap);
      }
      if (j > 0) bestBefore = Math.max(bestBefore - gapCost, prev[i]!);
      else bestBefore -= gapCost;
    }
    prev = cur;
  }
  const best = Math.max(...prev);
  // A positive score for every match, so that a match never reads as "no match".
  return best === -Infinity ? 0 : Math.max(best, 0.001);
}

// What a search leaves of a grouped list: only matching items, best first within each group,
// and the groups by their best item (groups without a match dropped). Equal scores keep the
// list's order, so a blank search keeps every item and group where they were.
export function rankGroups<G extends string, T extends { group: G; label: string }>(
  items: readonly T[],
  search: string,
): { group: G; items: T[] }[] {
  const query = search.trim() === '' ? '' : search;
  const groups = new Map<G, { group: G; best: number; order: number; items: { item: T; score: number }[] }>();
  items.forEach((item) => {
    const score = matchScore(item.label, query);
    if (score === 0) return;
    let g = groups.get(item.group);
    if (!g) {
      g = { group: item.group, best: 0, order: groups.size, items: [] };
      groups.set(item.group, g);
    }
    g.best = Math.max(g.best, score);
    g.items.push({ item, score });
  });
  return [...groups.values()]
    .sort((a, b) => b.best - a.best || a.order - b.order)
    .map((g) => ({ group: g.group, items: g.items.sort((a, b) => b.score - a.score).map((x) => x.item) }));
}
