// Prints a BENCH_COMPARE run's headline rows as "before → after", a row a figure, from the JSON
// files its phases wrote (BENCH_OUT): the compared build is "before", this tree's (or
// BENCH_LAUNCHER's) "after", both from the same rounds.
// node compare_report.mjs DIR [PHASE...] (default: loaded quiet, the loaded column first).
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

const [dir, ...given] = process.argv.slice(2);
if (!dir) {
  process.stderr.write('usage: node compare_report.mjs DIR [PHASE...]\n');
  process.exit(2);
}
const phases = given.length ? given : ['loaded', 'quiet'];
const read = (file) => (existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null);
const rows = new Map(); // id of this build's row -> { figure, goal, cells: { phase: text } }
const notes = [];
for (const phase of phases) {
  for (const part of ['flood', 'startup']) {
    const data = read(path.join(dir, `${phase}-${part}.json`));
    if (!data) continue;
    const loads = data.loads.filter(Number.isFinite);
    notes.push(`${phase} ${part === 'flood' ? 'floods' : 'start-ups'}: ${data.rounds} rounds`
      + (loads.length ? `, load average ${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}` : ''));
    const byId = new Map(data.rows.map((r) => [r.id, r]));
    for (const row of data.rows) {
      if (row.id.startsWith('compare-')) continue;
      const before = byId.get(`compare-${row.id}`);
      if (!rows.has(row.id)) rows.set(row.id, { figure: row.figure, goal: row.goal, cells: {} });
      const load = (r) => (r && Number.isFinite(r.load) ? r.load.toFixed(1) : '-');
      rows.get(row.id).cells[phase] = before
        ? `${before.value} → ${row.value} · load ${load(before)} / ${load(row)}`
        : `${row.value} · load ${load(row)}`;
    }
    // The compared build's own rows that have no counterpart (its times against this one's).
    for (const row of data.rows) {
      if (!row.id.startsWith('compare-') || byId.has(row.id.slice('compare-'.length))) continue;
      if (!rows.has(row.id)) rows.set(row.id, { figure: row.figure, goal: row.goal, cells: {} });
      rows.get(row.id).cells[phase] = `${row.value} · load ${Number.isFinite(row.load) ? row.load.toFixed(1) : '-'}`;
    }
  }
}
const kindOf = (id) => id.replace(/-\d+$/, '').replace(/^compare-/, '');
const kinds = [...new Set([...rows.keys()].map(kindOf))];
const lines = [`| figure | ${phases.map((p) => `${p}: before → after`).join(' | ')} | goal |`, `|---|${phases.map(() => '---|').join('')}---|`];
for (const id of kinds.flatMap((kind) => [...rows.keys()].filter((k) => kindOf(k) === kind))) {
  const { figure, goal, cells } = rows.get(id);
  lines.push(`| ${figure} | ${phases.map((p) => cells[p] ?? '-').join(' | ')} | ${goal} |`);
}
process.stdout.write(`${lines.join('\n')}\n(${notes.join('; ')})\n`);
