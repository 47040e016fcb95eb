// Names every failing case of a TAP log written by node --test, with where it is and its error,
// so that the end of a run says what failed (the log itself holds each failure where it
// happened, deep in the output). A suite that failed only because cases in it failed is not
// named again; a suite whose own hook failed is.
//   node tap_failures.mjs tap.log
import fs from 'node:fs';

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n');

// The suites around each line, by indentation: "# Subtest: name" opens one at its depth.
const path = [];
const failures = [];
for (let i = 0; i < lines.length; i++) {
  const line = lines[i];
  const sub = /^( *)# Subtest: (.*)$/.exec(line);
  if (sub) {
    const depth = sub[1].length / 4;
    path.length = depth;
    path[depth] = sub[2];
    continue;
  }
  const bad = /^( *)not ok \d+ - (.*?)(?: # (?:TODO|SKIP).*)?$/.exec(line);
  if (!bad || / # TODO/.test(line)) continue;
  const indent = bad[1];
  const depth = indent.length / 4;
  // Its YAML block: from "---" to "..." one step further in.
  const fields = {};
  let key = null;
  for (let j = i + 1; j < lines.length; j++) {
    const l = lines[j];
    if (l === `${indent}  ...`) break;
    const kv = /^ *([A-Za-z_]+): ?(.*)$/.exec(l);
    if (kv && l.startsWith(`${indent}  ${kv[1]}:`)) {
      key = kv[1];
      fields[key] = kv[2] === '|-' ? '' : kv[2].replace(/^'(.*)'$/, '$1');
    } else if (key && l.trim() !== '') {
      fields[key] += (fields[key] ? '\n' : '') + l.trim();
    }
  }
  if (fields.failureType === 'subtestsFailed') continue;
  const name = [...path.slice(0, depth), bad[2]].join(' › ');
  const where = (fields.location ?? '').replace(/^.*\//, '');
  const error = [fields.name, fields.error].filter((s) => s && s !== "''").join(': ') || fields.failureType || '';
  failures.push({ name, where, error });
}

if (failures.length > 0) {
  console.log(`--- failing cases (${failures.length})`);
  for (const f of failures) {
    console.log(`FAILED ${f.where ? `${f.where} ` : ''}${f.name}`);
    for (const l of f.error.split('\n').slice(0, 8)) console.log(`    ${l}`);
  }
}
