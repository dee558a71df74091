// Process start to window on screen for several programs in alternation, on one private X
// display (Xvfb + openbox): a quick way to compare two builds of the launcher with each other
// and with the minimal Qt window in the same rounds. Each start gets a fresh HOME and settings;
// the program is ended as soon as its window is on screen.
//
// node startup_compare.mjs MAPWATCH ROUNDS NAME=PROGRAM [NAME=PROGRAM ...]

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { now, waitFor, collectLines, running, stopChild, sweepStrays, openRun, startDesktop } from '../testing/desktop-session.mjs';

const [mapwatch, roundsText, ...programs] = process.argv.slice(2);
const rounds = Number(roundsText);
const root = mkdtempSync(path.join(os.tmpdir(), 'pimlo-startup-'));
const r = openRun(root, { closeOnSignal: true });
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

async function main() {
  const runtime = path.join(root, 'rt');
  mkdirSync(runtime, { mode: 0o700 });
  mkdirSync(path.join(root, 'home'));
  const { env } = await startDesktop(r, { home: path.join(root, 'home'), runtime });
  const maps = new Map();
  const watcher = r.start(mapwatch, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let ready = false;
  collectLines(watcher.stdout, (line) => {
    if (line === 'ready') ready = true;
    const m = line.match(/^map (\d+) (\d+) (\d+)$/);
    if (m) maps.set(Number(m[1]), Number(BigInt(m[3])) / 1e6);
  });
  await waitFor('mapwatch', () => ready);
  const times = Object.fromEntries(programs.map((p) => [p.split('=')[0], []]));
  for (let i = 0; i < rounds; ++i) {
    for (const p of programs) {
      const [name, file] = p.split('=');
      const dir = path.join(root, `${name}-${i}`);
      const home = path.join(dir, 'home');
      const config = path.join(dir, 'config');
      const rt = path.join(dir, 'rt');
      mkdirSync(home, { recursive: true });
      mkdirSync(path.join(config, 'pimlo-launcher'), { recursive: true });
      mkdirSync(rt, { mode: 0o700 });
      // A port nothing listens on: the server's start, 2 s later, does not come into it.
      writeFileSync(path.join(config, 'pimlo-launcher', 'pimlo-launcher.conf'), '[General]\nport=9\n');
      const t0 = now();
      const child = r.start(file, [], { env: { ...env, HOME: home, XDG_CONFIG_HOME: config, XDG_RUNTIME_DIR: rt, XDG_CACHE_HOME: path.join(home, '.cache'), QT_QPA_PLATFORM: 'xcb' } });
      const at = await waitFor(`${name} on screen`, () => {
        if (!running(child)) throw new Error(`${name} ended: ${child.stderrText()}`);
        return maps.get(child.pid);
      }, 20_000, 2, { failFast: true });
      times[name].push(at - t0);
      await stopChild(child);
      await sweepStrays(`HOME=${home}`);
      rmSync(dir, { recursive: true, force: true });
    }
  }
  await r.close();
  const first = programs[0].split('=')[0];
  for (const [name, v] of Object.entries(times)) {
    process.stdout.write(`${name}: median ${median(v).toFixed(1)} ms (${v.map((x) => x.toFixed(0)).join(' ')}), ${name === first ? '' : `${(median(v) / median(times[first])).toFixed(2)}x ${first}`}\n`);
  }
  process.exit(0);
}
main().catch(async (err) => { console.error(err); await r.close(); process.exit(1); });
