// The end-to-end flood figures of the real launcher binary, on private X displays (Xvfb +
// openbox, a private session bus; a second display with the accessibility bus and a listener on
// text events): a flood (flood-server.js, lines of 0-300 characters in 64 KiB writes) in the
// server's place, shown until the last byte is on screen, beside a plain pipe reader, a minimal
// QPlainTextEdit viewer and xterm in the same rounds. Prints one table; per-run lines go to
// standard error.
//
// node flood_bench.mjs LAUNCHER TOOLS_DIR
//   TOOLS_DIR holds mapwatch, xprobe and plaintext_viewer (bench/run.sh builds them there).
// Environment: FLOOD_SIZES (MB, default "10,100"; FLOOD_BIG=1 adds 1000), FLOOD_RUNS (rounds,
// >= 3, default 3), FLOOD_ANCHORS_MAX_MB (the viewer and xterm run up to this size, default
// 100: at 1000 MB they take minutes each), FLOOD_SKIP_XTERM=1, FLOOD_DEBUG=1 (what the wait for a
// still view sees, every second).
//
// How the figures are taken:
//  - The flood writes CLOCK_MONOTONIC before its first write and after its last into a file;
//    every time below is on that clock.
//  - On screen: xprobe holds a DAMAGE object on the program's top-level window and reports every
//    change of its pixels. The output view's region is the largest damaged rectangle during the
//    flood; the flood is on screen at the last change inside it after the last byte was
//    written, once it has been still for QUIET_MS.
//  - Main-thread stalls: every 10 ms xprobe sends the window an Expose event for its top-left
//    pixel, which the program's event loop (Qt's main thread) answers by putting that pixel
//    again: the time to that pixel's damage is the main thread's lateness at that moment, seen
//    from outside (xprobe.c says why not _NET_WM_PING). Probes sent from the first byte to the
//    moment on screen count; one still unanswered at the end counts with its age.
//  - The pipe reader (cat > /dev/null) is the throughput's anchor: bytes / (last - first write).
//  - Memory: the launcher's RssAnon (anonymous resident memory) just before the flood and once
//    it is on screen, and its VmHWM; CPU: its utime + stime over the same span.

import { copyFileSync, chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  WAIT_MS, sleep, now, waitFor, freePort, collectLines, running, stopChild, sweepStrays, openRun, startDesktop,
} from '../tests/e2e/desktop-session.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [launcherArg, toolsDir] = process.argv.slice(2);
if (!launcherArg || !toolsDir) {
  process.stderr.write('usage: node flood_bench.mjs LAUNCHER TOOLS_DIR\n');
  process.exit(2);
}
const tool = (name) => path.join(toolsDir, name);
const floodJs = path.join(here, 'flood-server.js');
const sizes = (process.env.FLOOD_SIZES || '10,100').split(',').map(Number);
if (process.env.FLOOD_BIG === '1' && !sizes.includes(1000)) sizes.push(1000);
const runs = Math.max(3, Number(process.env.FLOOD_RUNS || 3));
const anchorsMaxMb = Number(process.env.FLOOD_ANCHORS_MAX_MB || 100);
const PING_MS = 10;
const QUIET_MS = 1000;
const FLOOD_TIMEOUT_MS = 900_000;
const XTERM_ALL_LINES = 11_000_000;

const log = (text) => process.stderr.write(`${text}\n`);
const median = (values) => {
  const v = values.filter((x) => x !== null && Number.isFinite(x)).sort((a, b) => a - b);
  return v.length ? v[Math.floor(v.length / 2)] : null;
};
const quantile = (values, q) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length ? v[Math.min(v.length - 1, Math.ceil(q * v.length) - 1)] : null;
};

const root = mkdtempSync(path.join(os.tmpdir(), 'pimlo-flood-bench-'));
const benchRun = openRun(root, { closeOnSignal: true });
const start = (file, args, options) => benchRun.start(file, args, options);
const waitUntil = (what, probe, timeoutMs = WAIT_MS, intervalMs = 2) =>
  waitFor(what, probe, timeoutMs, intervalMs, { failFast: true });

function status(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (key) => Number(text.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))?.[1] ?? NaN);
    return { rssAnonKb: kb('RssAnon'), hwmKb: kb('VmHWM') };
  } catch {
    return { rssAnonKb: NaN, hwmKb: NaN };
  }
}

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
function cpuMs(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return ((Number(fields[11]) + Number(fields[12])) * 1000) / ticksPerSecond;
  } catch {
    return NaN;
  }
}

// ---------------------------------------------------------------------------------------
// Desktops and the launcher's prefix

async function openDesktop(name, accessibility) {
  const runtime = path.join(root, `${name}-runtime`);
  mkdirSync(runtime, { mode: 0o700 });
  const home = path.join(root, `${name}-home`);
  mkdirSync(home);
  const { env } = await startDesktop(benchRun, { home, runtime, accessibility });
  const maps = new Map(); // pid -> X window id of its first viewable top-level window
  const watcher = start(tool('mapwatch'), [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let ready = false;
  collectLines(watcher.stdout, (line) => {
    if (line === 'ready') ready = true;
    const m = line.match(/^map (\d+) (\d+) (\d+)$/);
    if (m) maps.set(Number(m[1]), Number(m[2]));
  });
  await waitUntil(`the map watcher on the ${name} display`, () => {
    if (!running(watcher)) throw new Error(`mapwatch ended: ${watcher.stderrText()}`);
    return ready;
  });
  return { name, env, maps, accessibility };
}

// The launcher as installed, with the flood as its bundled server (it reads flood.json, which
// each run writes, from the resource folder the launcher starts it in).
function floodPrefix() {
  const prefix = path.join(root, 'prefix');
  const resources = path.join(prefix, 'share', 'pimlo-launcher', 'pimlo', 'pimlo-resources');
  mkdirSync(path.join(prefix, 'bin'), { recursive: true });
  mkdirSync(resources, { recursive: true });
  const binary = path.join(prefix, 'bin', 'pimlo-launcher');
  copyFileSync(launcherArg, binary);
  chmodSync(binary, 0o755);
  copyFileSync(floodJs, path.join(resources, 'pimlo-server'));
  return { binary, resources };
}

let accountCount = 0;
function freshAccount(desktop) {
  const dir = path.join(root, `account-${++accountCount}`);
  const a = { dir, home: path.join(dir, 'home'), config: path.join(dir, 'config'), runtime: path.join(dir, 'runtime'), bin: path.join(dir, 'bin') };
  for (const d of [a.home, a.config, a.bin]) mkdirSync(d, { recursive: true });
  mkdirSync(a.runtime, { mode: 0o700 });
  writeFileSync(path.join(a.bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  a.env = { ...desktop.env, PATH: `${a.bin}:${desktop.env.PATH}`, HOME: a.home, XDG_CONFIG_HOME: a.config,
    XDG_RUNTIME_DIR: a.runtime, XDG_CACHE_HOME: path.join(a.home, '.cache'), XDG_DATA_HOME: path.join(a.home, '.local', 'share'),
    QT_QPA_PLATFORM: 'xcb' };
  a.times = path.join(dir, 'flood-times');
  return a;
}

async function endAccount(children, account) {
  for (const child of children) if (child) await stopChild(child);
  await sweepStrays(`HOME=${account.home}`);
  rmSync(account.dir, { recursive: true, force: true });
}

// ---------------------------------------------------------------------------------------
// One program watched on screen

async function probe(desktop, pid, alive) {
  const window = await waitUntil(`the window of ${pid} on screen`, () => { alive(); return desktop.maps.get(pid); });
  const p = start(tool('xprobe'), [String(window), String(PING_MS)], { env: desktop.env, stdio: ['pipe', 'pipe', 'pipe'] });
  const damage = []; // { at, x, y, w, h }
  const pings = []; // { sent, rtt }
  let ready = false;
  p.done = new Promise((resolve) => p.stdout.on('end', resolve));
  collectLines(p.stdout, (line) => {
    const f = line.split(' ');
    if (f[0] === 'ready') ready = true;
    else if (f[0] === 'damage') damage.push({ at: Number(f[1]) / 1e6, x: +f[2], y: +f[3], w: +f[4], h: +f[5] });
    else if (f[0] === 'ping') pings.push({ sent: Number(f[2]) / 1e6, rtt: Number(f[3]) / 1e6 });
    else if (f[0] === 'pending') pings.push({ sent: Number(f[2]) / 1e6, rtt: null });
  });
  await waitUntil('the probe', () => {
    if (!running(p)) throw new Error(`xprobe ended: ${p.stderrText()}`);
    return ready;
  });
  return {
    damage,
    async finish() {
      const endedAt = now();
      p.stdin.end();
      await Promise.race([p.done, sleep(5000)]);
      for (const ping of pings) if (ping.rtt === null) ping.rtt = endedAt - ping.sent;
      return { damage, pings };
    },
  };
}

const readTimes = (file) => {
  if (!existsSync(file)) return null;
  const text = readFileSync(file, 'utf8');
  if (!text.endsWith('\n')) return null;
  const [first, last] = text.trim().split(' ').map((v) => Number(BigInt(v)) / 1e6);
  return { first, last };
};

const intersects = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

// Waits for the flood's end and then for its region to be still; returns the figures.
async function onScreen(watch, account, alive) {
  const times = await waitUntil('the flood to end', () => { alive(); return readTimes(account.times); }, FLOOD_TIMEOUT_MS, 20);
  const region = () => {
    let best = null;
    for (const d of watch.damage) {
      if (d.at < times.first) continue;
      if (!best || d.w * d.h > best.w * best.h) best = d;
    }
    return best;
  };
  const lastInRegion = () => {
    const r = region();
    let last = null;
    for (const d of watch.damage) if (d.at >= times.first && r && intersects(d, r)) last = d.at;
    return last;
  };
  let shownLog = 0;
  await waitUntil('the view to be still', () => {
    alive();
    const last = lastInRegion();
    if (process.env.FLOOD_DEBUG && now() - shownLog > 1000) {
      shownLog = now();
      log(`debug: region ${JSON.stringify(region())}, ${watch.damage.length} changes, the last ${JSON.stringify(watch.damage.at(-1))} at ${(now() - watch.damage.at(-1)?.at).toFixed(0)} ms ago; last in region ${last?.toFixed(0)}; flood ${JSON.stringify(times)}`);
    }
    return last !== null && now() - Math.max(last, times.last) >= QUIET_MS;
  }, FLOOD_TIMEOUT_MS, 20);
  return { ...times, shownAt: lastInRegion() };
}

function stalls(pings, from, to) {
  const rtts = pings.filter((p) => p.sent >= from && p.sent <= to).map((p) => p.rtt);
  return { p99: quantile(rtts, 0.99), worst: rtts.length ? Math.max(...rtts) : null, count: rtts.length };
}

// ---------------------------------------------------------------------------------------
// The runs

async function pipeRun(desktop, bytes) {
  const account = freshAccount(desktop);
  const child = start('/bin/sh', ['-c', '"$0" "$@" | cat > /dev/null', process.execPath, floodJs, String(bytes), account.times, 'exit'],
    { env: account.env, cwd: account.dir });
  try {
    await waitUntil('the pipe reader', () => child.status, FLOOD_TIMEOUT_MS, 20);
    const t = readTimes(account.times);
    if (!t) throw new Error(`the flood into the pipe reader failed: ${child.stderrText()}`);
    return { ms: t.last - t.first };
  } finally {
    await endAccount([child], account);
  }
}

async function launcherRun(desktop, prefix, bytes) {
  const account = freshAccount(desktop);
  const port = await freePort();
  mkdirSync(path.join(account.config, 'pimlo-launcher'), { recursive: true });
  writeFileSync(path.join(account.config, 'pimlo-launcher', 'pimlo-launcher.conf'), `[General]\nport=${port}\n`);
  writeFileSync(path.join(prefix.resources, 'flood.json'), JSON.stringify({ bytes, times: account.times }));
  let listener = null;
  let events = null;
  if (desktop.accessibility) {
    listener = start('/usr/bin/python3', [path.join(here, 'atspi_listen.py')], { env: account.env, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = collectLines(listener.stdout);
    await waitUntil('the text event listener', () => {
      if (!running(listener)) throw new Error(`atspi_listen.py ended: ${listener.stderrText()}`);
      return out.includes('ready');
    });
    listener.out = out;
  }
  const child = start(prefix.binary, [], { env: account.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = collectLines(child.stdout);
  const alive = () => { if (!running(child)) throw new Error(`launcher ended early: ${child.stderrText()}`); };
  try {
    const watch = await probe(desktop, child.pid, alive);
    await waitUntil('the server launch trace', () => { alive(); return lines.some((l) => l.startsWith('launchNodeAsProcess: about to launch process with id=')); }, WAIT_MS, 5);
    const idle = status(child.pid);
    const cpuBefore = cpuMs(child.pid);
    const shown = await onScreen(watch, account, alive);
    const after = status(child.pid);
    const cpuAfter = cpuMs(child.pid);
    const { pings } = await watch.finish();
    if (listener) {
      listener.kill('SIGTERM');
      await waitUntil('the listener\'s count', () => listener.out.find((l) => l.startsWith('events ')), 10_000, 10)
        .then((l) => { events = Number(l.split(' ')[1]); }, () => {});
    }
    return {
      ms: shown.shownAt - shown.first,
      lagMs: shown.shownAt - shown.last,
      ...stalls(pings, shown.first, shown.shownAt),
      idleAnonKb: idle.rssAnonKb,
      anonKb: after.rssAnonKb,
      hwmKb: after.hwmKb,
      cpuMs: cpuAfter - cpuBefore,
      events,
    };
  } finally {
    await endAccount([child, listener], account);
  }
}

// A program that shows what comes into a FIFO (the flood opens it once the window is up).
async function anchorRun(desktop, bytes, kind) {
  const account = freshAccount(desktop);
  const fifo = path.join(account.dir, 'fifo');
  execFileSync('mkfifo', [fifo]);
  // Opened for reading and writing, the FIFO does not hold the viewer's start back.
  const child = kind === 'viewer'
    ? start('/bin/sh', ['-c', 'exec "$0" <> "$1"', tool('plaintext_viewer'), fifo], { env: account.env })
    : start('/usr/bin/xterm', ['-hold', '-sl', String(XTERM_ALL_LINES), '-e', '/bin/cat', fifo], { env: account.env });
  const alive = () => { if (!running(child)) throw new Error(`${kind} ended early: ${child.stderrText()}`); };
  let flood = null;
  try {
    const watch = await probe(desktop, child.pid, alive);
    flood = start('/bin/sh', ['-c', 'exec "$0" "$@" > "$FIFO"', process.execPath, floodJs, String(bytes), account.times, 'exit'],
      { env: { ...account.env, FIFO: fifo }, cwd: account.dir });
    const shown = await onScreen(watch, account, alive);
    const { pings } = await watch.finish();
    return { ms: shown.shownAt - shown.first, lagMs: shown.shownAt - shown.last, ...stalls(pings, shown.first, shown.shownAt) };
  } finally {
    await endAccount([flood, child], account);
  }
}

// ---------------------------------------------------------------------------------------

const fmt = (v, digits = 0, unit = '') => (v === null || !Number.isFinite(v) ? '-' : `${v.toFixed(digits)}${unit}`);
const fmtMs = (v) => (v === null || !Number.isFinite(v) ? '-' : v >= 100 ? `${v.toFixed(0)} ms` : `${v.toFixed(1)} ms`);

async function main() {
  const prefix = floodPrefix();
  const plain = await openDesktop('plain', false);
  const a11y = await openDesktop('a11y', true);
  const results = new Map(); // mb -> { pipe: [], launcher: [], a11y: [], viewer: [], xterm: [] }

  for (const mb of sizes) {
    const bytes = mb * 1_000_000;
    const r = { pipe: [], launcher: [], a11y: [], viewer: [], xterm: [] };
    results.set(mb, r);
    const anchors = mb <= anchorsMaxMb;
    for (let round = 1; round <= runs; ++round) {
      const attempt = async (name, list, fn) => {
        try {
          const v = await fn();
          list.push(v);
          log(`${mb} MB round ${round}: ${name}: ${JSON.stringify(v, (k, x) => (typeof x === 'number' ? Number(x.toFixed(2)) : x))}`);
        } catch (err) {
          list.push(null);
          log(`${mb} MB round ${round}: ${name}: failed: ${err.message}`);
        }
      };
      await attempt('pipe reader', r.pipe, () => pipeRun(plain, bytes));
      await attempt('launcher', r.launcher, () => launcherRun(plain, prefix, bytes));
      await attempt('launcher, accessibility bus + listener', r.a11y, () => launcherRun(a11y, prefix, bytes));
      if (anchors) await attempt('QPlainTextEdit viewer', r.viewer, () => anchorRun(plain, bytes, 'viewer'));
      if (anchors && !process.env.FLOOD_SKIP_XTERM) await attempt('xterm', r.xterm, () => anchorRun(plain, bytes, 'xterm'));
    }
  }

  // Per round ratios, then the median of each row.
  const perRound = (mb, fn) => {
    const r = results.get(mb);
    const values = [];
    for (let i = 0; i < runs; ++i) {
      try {
        const v = fn(r, i, mb);
        if (v !== null && Number.isFinite(v)) values.push(v);
      } catch { /* a run that failed */ }
    }
    return median(values);
  };
  const rows = [];
  const row = (figure, fn, format, goal = '-') => {
    rows.push(`| ${figure} | ${sizes.map((mb) => format(perRound(mb, fn))).join(' | ')} | ${goal} |`);
  };
  const pct = (v) => fmt(v, 0, ' %');
  const times = (v) => fmt(v, 2, 'x');
  const mbps = (v) => fmt(v, 0, ' MB/s');
  const mbytes = (v) => fmt(v, 1, ' MB');

  row('throughput into the view vs the plain pipe reader', (r, i) => (100 * r.pipe[i].ms) / r.launcher[i].ms, pct, '>= 70 %');
  row('launcher: first byte written to last byte on screen', (r, i) => r.launcher[i].ms, fmtMs);
  row('anchor: plain pipe reader (cat > /dev/null), first to last byte written', (r, i) => r.pipe[i].ms, fmtMs);
  row('launcher throughput (MB shown per second)', (r, i, mb) => (mb * 1e3) / r.launcher[i].ms, mbps);
  row('anchor: pipe reader throughput', (r, i, mb) => (mb * 1e3) / r.pipe[i].ms, mbps);
  row('last byte written to on screen', (r, i) => r.launcher[i].lagMs, fmtMs, '<= 20 ms');
  row('main-thread stall (an X round trip through its event loop every 10 ms), p99', (r, i) => r.launcher[i].p99, fmtMs, '<= 16 ms');
  row('main-thread stall, worst', (r, i) => r.launcher[i].worst, fmtMs, '<= 33 ms');
  row('cost per MB: time first byte to on screen', (r, i, mb) => r.launcher[i].ms / mb, (v) => fmt(v, 2, ' ms/MB'));
  row('cost per MB: launcher CPU (user + system, both threads)', (r, i, mb) => r.launcher[i].cpuMs / mb, (v) => fmt(v, 2, ' ms/MB'));
  row('memory: launcher RssAnon before the flood', (r, i) => r.launcher[i].idleAnonKb / 1024, mbytes);
  row('memory: launcher RssAnon growth per MB of output', (r, i, mb) => (r.launcher[i].anonKb - r.launcher[i].idleAnonKb) / 1024 / mb, (v) => fmt(v, 2, ' MB/MB'), 'idle + 64 MB at 1 GB');
  row('memory: launcher VmHWM after the flood', (r, i) => r.launcher[i].hwmKb / 1024, mbytes);
  row('accessibility bus + text listener: time vs without', (r, i) => r.a11y[i].ms / r.launcher[i].ms, times, '<= 1.2x');
  row('accessibility: first byte to on screen', (r, i) => r.a11y[i].ms, fmtMs);
  row('accessibility: last byte written to on screen', (r, i) => r.a11y[i].lagMs, fmtMs, '<= 20 ms');
  row('accessibility: main-thread stall p99', (r, i) => r.a11y[i].p99, fmtMs, '<= 16 ms');
  row('accessibility: main-thread stall worst', (r, i) => r.a11y[i].worst, fmtMs, '<= 33 ms');
  row('accessibility: text events the listener received', (r, i) => r.a11y[i].events, (v) => fmt(v, 0));
  row('anchor: QPlainTextEdit viewer, first byte to on screen', (r, i) => r.viewer[i].ms, fmtMs);
  row('anchor: QPlainTextEdit viewer time / launcher time', (r, i) => r.viewer[i].ms / r.launcher[i].ms, times);
  row('anchor: QPlainTextEdit viewer main-thread stall worst', (r, i) => r.viewer[i].worst, fmtMs);
  if (!process.env.FLOOD_SKIP_XTERM) {
    row(`anchor: xterm keeping all lines (-sl ${XTERM_ALL_LINES}), first byte to on screen`, (r, i) => r.xterm[i].ms, fmtMs);
    row('anchor: xterm time / launcher time', (r, i) => r.xterm[i].ms / r.launcher[i].ms, times);
  }

  await benchRun.close();
  const header = `| figure | ${sizes.map((mb) => `${mb} MB`).join(' | ')} | goal |`;
  const rule = `|---|${sizes.map(() => '---|').join('')}---|`;
  process.stdout.write(`${[header, rule, ...rows].join('\n')}\n`);
  process.stdout.write(`(medians of ${runs} rounds, ratios taken per round; the viewer and xterm up to ${anchorsMaxMb} MB; `
    + `Xvfb 1280x800x24 + openbox, private session bus; ${os.cpus().length} cores)\n`, () => process.exit(0));
}

main().catch(async (err) => {
  log(`flood bench: ${err.stack ?? err.message}`);
  await benchRun.close();
  process.exit(1);
});
