// One figure row for the summary table of `make bench` (the Node side of report.h).
//
//   import { report, quick } from '../support/report.mjs';
//   report({ figure: 'hidden PSS after launch', value: 74.2, unit: 'MiB',
//            baseline: 208, baselineName: 'window host alone',
//            goal: { on: 'value', op: '<=', limit: 80 }, note: 'last of 5 runs' });
//
// Rows are appended to the file named by MURMEL_BENCH_FIGURES, one JSON object a line; without
// that variable report() does nothing. The bench's name in the table is MURMEL_BENCH_NAME (set by
// scripts/bench), else the script's file name. `ratio` defaults to value / baseline.
import fs from 'node:fs';
import path from 'node:path';

export const quick = () => !!process.env.MURMEL_BENCH_QUICK && process.env.MURMEL_BENCH_QUICK !== '0';

export function report({ figure, value, unit = '', baseline, baselineName, ratio, goal, note }) {
  const file = process.env.MURMEL_BENCH_FIGURES;
  if (!file) return;
  const bench = process.env.MURMEL_BENCH_NAME || path.basename(process.argv[1] ?? 'node', '.mjs');
  if (typeof value !== 'number' || !Number.isFinite(value)) {
    console.error(`bench figures: ${bench}: "${figure}" has no value; not reported`);
    return;
  }
  const row = { bench, figure, value, unit };
  if (typeof baseline === 'number') {
    row.baseline = baseline;
    row.baseline_name = baselineName ?? '';
  }
  if (typeof ratio === 'number') row.ratio = ratio;
  else if (typeof baseline === 'number' && baseline !== 0) row.ratio = value / baseline;
  if (goal) {
    if (!['value', 'ratio'].includes(goal.on) || !['<=', '>='].includes(goal.op) || typeof goal.limit !== 'number') {
      throw new Error(`bench figures: ${bench}: bad goal ${JSON.stringify(goal)}`);
    }
    row.goal = { on: goal.on, op: goal.op, limit: goal.limit };
  }
  if (note) row.note = note;
  try {
    fs.appendFileSync(file, JSON.stringify(row) + '\n');
  } catch (e) {
    console.error(`bench figures: cannot append to ${file}: ${e.message}`);
  }
}
