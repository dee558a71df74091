// Prints the headline table of bench/run.sh from the JSON files its phases wrote:
// node report.mjs DIR PHASE... — DIR holds PHASE-flood.json and PHASE-startup.json for each
// phase (each optional); a column a phase, a kind of row at all its sizes together.
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

const [dir, ...given] = process.argv.slice(2);
// The loaded column leads: it is the figure that holds beside a browser and a compiler.
const phases = [...given.filter((p) => p === 'loaded'), ...given.filter((p) => p !== 'loaded')];
const read = (file) => (existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null);
const figures = new Map(); // id -> { figure, goal, cells: { phase: text } }
const notes = [];
for (const phase of phases) {
  for (const part of ['flood', 'startup']) {
    const data = read(path.join(dir, `${phase}-${part}.json`));
    if (!data) continue;
    const loads = data.loads.filter(Number.isFinite);
    notes.push(`${phase}, ${part === 'flood' ? 'floods' : 'start-up and quit'}: ${data.rounds} ${part === 'flood' ? 'rounds' : 'pairs'}`
      + (loads.length ? `, load average ${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}` : '')
      + (data.readMs !== undefined ? `, screen read back every ${data.readMs} ms` : ''));
    for (const row of data.rows) {
      if (!figures.has(row.id)) figures.set(row.id, { figure: row.figure, goal: row.goal, cells: {} });
      const load = Number.isFinite(row.load) ? ` · load ${row.load.toFixed(1)}` : '';
      figures.get(row.id).cells[phase] = `${row.value}${load}`;
    }
  }
}
const lines = [`| figure | ${phases.join(' | ')} | goal |`, `|---|${phases.map(() => '---|').join('')}---|`];
// A kind of row at every size together (throughput at 10, 100, 1000 MB, then the next kind).
// A compared build's row goes beside this build's.
const kindOf = (id) => id.replace(/-\d+$/, '').replace(/^compare-/, '');
const kinds = [...new Set([...figures.keys()].map(kindOf))];
const ordered = kinds.flatMap((kind) => [...figures.keys()].filter((id) => kindOf(id) === kind));
for (const { figure, goal, cells } of ordered.map((id) => figures.get(id)))
  lines.push(`| ${figure} | ${phases.map((p) => cells[p] ?? '-').join(' | ')} | ${goal} |`);
process.stdout.write(`${lines.join('\n')}\n(${notes.join('; ')})\n`);
