#!/usr/bin/env node
// The summary table of `make bench`: reads the figure rows (report.h / report.mjs) and the run
// rows scripts/bench adds for each bench ({"bench", "run": "ok" | "failed", "detail"}), prints
// one table, and exits non-zero when a bench failed or reported nothing. Goals missed do not
// fail the run (figures on a shared machine are noisy); they are counted below the table.
//
//   node bench/support/summary.mjs build/bench/figures.jsonl
import fs from 'node:fs';

const file = process.argv[2];
if (!file) {
  console.error('usage: summary.mjs <figures.jsonl>');
  process.exit(2);
}
let lines = [];
try {
  lines = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean);
} catch (e) {
  console.error(`bench summary: cannot read ${file}: ${e.message}`);
  process.exit(1);
}
const figures = [];
const runs = [];
let bad = 0;
for (const l of lines) {
  try {
    const row = JSON.parse(l);
    if (row.run) runs.push(row);
    else figures.push(row);
  } catch {
    bad++;
  }
}

// Three significant digits, no exponent.
function num(x) {
  if (typeof x !== 'number' || !Number.isFinite(x)) return '-';
  const a = Math.abs(x);
  const digits = a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3;
  return x.toFixed(digits);
}
const withUnit = (x, unit) => (unit ? `${num(x)} ${unit}` : num(x));

export function met(row) {
  if (!row.goal) return null;
  const x = row.goal.on === 'ratio' ? row.ratio : row.value;
  if (typeof x !== 'number') return null;
  return row.goal.op === '<=' ? x <= row.goal.limit : x >= row.goal.limit;
}

const table = [['figure', 'value', 'baseline (same run)', 'ratio', 'goal', 'met']];
for (const r of figures) {
  let goal = '';
  if (r.goal) {
    goal = r.goal.on === 'ratio' ? `ratio ${r.goal.op} ${num(r.goal.limit)}` : `${r.goal.op} ${withUnit(r.goal.limit, r.unit)}`;
  }
  const m = met(r);
  table.push([
    `${r.bench}: ${r.figure}${r.note ? ` (${r.note})` : ''}`,
    withUnit(r.value, r.unit),
    typeof r.baseline === 'number' ? `${withUnit(r.baseline, r.unit)} ${r.baseline_name ?? ''}`.trim() : '',
    typeof r.ratio === 'number' ? num(r.ratio) : '',
    goal,
    m === null ? '' : m ? 'yes' : 'NO',
  ]);
}
const widths = table[0].map((_, c) => Math.max(...table.map((row) => row[c].length)));
const right = [false, true, false, true, false, false];
const fmt = (row) =>
  row.map((cell, c) => (right[c] ? cell.padStart(widths[c]) : cell.padEnd(widths[c]))).join('  ').trimEnd();
console.log('');
console.log(fmt(table[0]));
console.log(widths.map((w) => '-'.repeat(w)).join('  '));
for (const row of table.slice(1)) console.log(fmt(row));

const withGoal = figures.filter((r) => met(r) !== null);
const missed = withGoal.filter((r) => !met(r));
console.log('');
console.log(`${figures.length} figures, ${withGoal.length} with a goal, ${missed.length} missed`);
let failed = false;
for (const r of runs) {
  const reported = figures.some((f) => f.bench === r.bench);
  if (r.run !== 'ok') {
    console.log(`FAILED: ${r.bench}: ${r.detail ?? ''}`);
    failed = true;
  } else if (!reported) {
    console.log(`FAILED: ${r.bench}: ran but reported no figure`);
    failed = true;
  }
}
if (bad) {
  console.log(`FAILED: ${bad} unreadable line(s) in ${file}`);
  failed = true;
}
process.exit(failed ? 1 : 0);
