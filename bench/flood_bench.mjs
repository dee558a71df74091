// The end-to-end flood figures of the real launcher binary, on private X displays (Xvfb +
// openbox, a private session bus; a second display with the accessibility bus and a listener on
// text events): a flood (flood-server.js, lines of 0-300 characters in 64 KiB writes) in the
// server's place, shown until the last byte is on screen, beside a plain pipe reader, a minimal
// QPlainTextEdit viewer and xterm in the same rounds. Prints one table; per-run lines go to
// standard error.
//
// node flood_bench.mjs LAUNCHER TOOLS_DIR [tiny | headline OUT_JSON]
//   TOOLS_DIR holds mapwatch, xprobe, pipe_reader and plaintext_viewer (bench/run.sh builds
//   them there).
//   tiny: the tiny-writes storm instead (below).
//   headline: the headline rows (below) into OUT_JSON, for bench/run.sh to print beside those
//   of another machine state.
// Environment: FLOOD_SIZES (MB, default "10,100"; FLOOD_BIG=1 adds 1000), FLOOD_RUNS (rounds,
// >= 3, default 3), FLOOD_ANCHORS_MAX_MB (the viewer and xterm run up to this size, default
// 100: at 1000 MB they take minutes each), FLOOD_SKIP_XTERM=1, FLOOD_DEBUG=1 (what the wait for a
// still view sees, every second), FLOOD_LAUNCHER_ENV="NAME=VALUE ..." (added to the
// environment of every run, to try a Qt setting).
//
// How the figures are taken:
//  - The flood writes CLOCK_MONOTONIC before its first write and after its last into a file;
//    every time below is on that clock.
//  - On screen: xprobe holds a DAMAGE object on the program's top-level window and, every
//    FLOOD_READ_MS (default 4; 0: damage alone, as X reports it), reads back what was damaged
//    and reports the pixels that changed. The output view's region is the largest damaged
//    rectangle during the flood; the flood is on screen at the last change of pixels inside it
//    after the last byte was written, once it has been still for QUIET_MS.
//  - Main-thread stalls: every 10 ms xprobe sends the window an Expose event for its top-left
//    pixel, which the program's event loop (Qt's main thread) answers by putting that pixel
//    again: the time to that pixel's damage is the main thread's lateness at that moment, seen
//    from outside (xprobe.c says why not _NET_WM_PING). Probes sent from the first byte to the
//    moment on screen count; one still unanswered at the end counts with its age.
//  - The pipe reader (pipe_reader: 128 KiB reads, as cat reads) is the throughput's anchor, fed
//    by the same writer, timed the same way: from the first byte written to the last byte read.
//  - The headline rows (headline): at each of HEADLINE_SIZES (MB, default "10,100,1000"),
//    FLOOD_RUNS interleaved rounds of: the pipe reader, the launcher, the launcher with a
//    coloured flood (an SGR colour on every line), the launcher with as much on standard error
//    meanwhile, the launcher with standard error alone and the Errors tab in front (the pane's
//    own pace), the launcher with the accessibility bus and a listener. HEADLINE_ROWS (default
//    "throughput,colour,stderr,errors,a11y") picks which runs after the first two. Ratios are per round,
//    then their median; each row carries the median 1-minute load average of its runs.
//    HEADLINE_COMPARE=LAUNCHER adds a second build's runs beside each of this one's.
//  - Memory: the launcher's RssAnon (anonymous resident memory) just before the flood and once
//    it is on screen, and its VmHWM; CPU: its utime + stime over the same span.
//
// The tiny-writes storm (tiny): the server writes one byte per write, short lines, as fast as
// the pipe takes them, for FLOOD_TINY_SECONDS (default 10); FLOOD_RUNS rounds of it into the
// launcher and into the plain pipe reader, one after the other. Figures:
//  - Key latency: every KEY_MS xprobe presses Home or End (in turn) through XTEST, so the key
//    takes a person's road: the X server's focus, Qt's event reader, the main thread, the
//    focused widget (the port field, which has the focus when the window opens). Its caret
//    moves from one end of the field to the other; the answer is the first change of the
//    field's pixels after the press (a key still unanswered at the end counts with its age).
//    The field is found before the storm: the rectangle that changes after the first keys,
//    while the launcher is idle. Keys pressed during the storm count; p50, p99 and worst.
//    (The Expose probe's round trip is shown beside it: the same main thread, without the key
//    handling and the paint.)
//  - CPU: the launcher's utime + stime over the storm, in cores (CPU time / storm time), and
//    apart for its main thread and for its other threads by name (the launch worker and the
//    error capture are unnamed: they bear the program's name).
//  - Writes per second that the server made into the launcher, and into cat > /dev/null.
//  - FLOOD_TINY_PERF=FILE: first a storm of its own, not counted, with the launcher under
//    perf record --call-graph dwarf (into FILE; the command that reports the storm alone goes
//    to stderr).

import { copyFileSync, chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  WAIT_MS, sleep, now, waitFor, freePort, collectLines, running, stopChild, sweepStrays, openRun, startDesktop, freshAccount,
} from '../testing/desktop-session.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [launcherArg, toolsDir, modeArg, outArg] = process.argv.slice(2);
if (!launcherArg || !toolsDir || (modeArg && modeArg !== 'tiny' && modeArg !== 'headline') || (modeArg === 'headline' && !outArg)) {
  process.stderr.write('usage: node flood_bench.mjs LAUNCHER TOOLS_DIR [tiny | headline OUT_JSON]\n');
  process.exit(2);
}
const tinySeconds = Number(process.env.FLOOD_TINY_SECONDS || 10);
const tinyPerf = process.env.FLOOD_TINY_PERF || null;
const KEY_MS = 50;
const tool = (name) => path.resolve(toolsDir, name);
const floodJs = path.join(here, 'flood-server.js');
const sizes = (process.env.FLOOD_SIZES || '10,100').split(',').map(Number);
if (process.env.FLOOD_BIG === '1' && !sizes.includes(1000)) sizes.push(1000);
const runs = Math.max(3, Number(process.env.FLOOD_RUNS || 3));
const anchorsMaxMb = Number(process.env.FLOOD_ANCHORS_MAX_MB || 100);
const PING_MS = 10;
const QUIET_MS = 1000;
const READ_MS = Number(process.env.FLOOD_READ_MS ?? 4);
const loadAverage = () => Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);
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
function cpuMs(pid, task = null) {
  try {
    const stat = readFileSync(task === null ? `/proc/${pid}/stat` : `/proc/${pid}/task/${task}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return ((Number(fields[11]) + Number(fields[12])) * 1000) / ticksPerSecond;
  } catch {
    return NaN;
  }
}

// Each thread's CPU time so far: tid -> { name, ms }.
function threadCpuMs(pid) {
  const threads = new Map();
  let tids = [];
  try { tids = readdirSync(`/proc/${pid}/task`).map(Number); } catch { /* gone */ }
  for (const tid of tids) {
    let name = '?';
    try { name = readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim(); } catch { /* gone */ }
    const ms = cpuMs(pid, tid);
    if (Number.isFinite(ms)) threads.set(tid, { name, ms });
  }
  return threads;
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
function floodPrefix(launcher = launcherArg, name = 'prefix') {
  const prefix = path.join(root, name);
  const resources = path.join(prefix, 'share', 'pimlo-launcher', 'pimlo', 'pimlo-resources');
  mkdirSync(path.join(prefix, 'bin'), { recursive: true });
  mkdirSync(resources, { recursive: true });
  const binary = path.join(prefix, 'bin', 'pimlo-launcher');
  copyFileSync(launcher, binary);
  chmodSync(binary, 0o755);
  copyFileSync(floodJs, path.join(resources, 'pimlo-server'));
  return { binary, resources, source: launcher };
}

let accountCount = 0;
function floodAccount(desktop) {
  const a = freshAccount(path.join(root, `account-${++accountCount}`), desktop.env);
  a.times = path.join(a.dir, 'flood-times');
  // FLOOD_LAUNCHER_ENV="NAME=VALUE ...": added to the environment of the run (a Qt setting to try).
  for (const entry of (process.env.FLOOD_LAUNCHER_ENV || '').split(' ').filter(Boolean)) {
    const at = entry.indexOf('=');
    if (at > 0) a.env[entry.slice(0, at)] = entry.slice(at + 1);
  }
  return a;
}

async function endAccount(children, account) {
  for (const child of children) if (child) await stopChild(child);
  await sweepStrays(`HOME=${account.home}`);
  rmSync(account.dir, { recursive: true, force: true });
}

// ---------------------------------------------------------------------------------------
// One program watched on screen

async function probe(desktop, pid, alive, keyMs = 0, readMs = READ_MS) {
  const window = await waitUntil(`the window of ${pid} on screen`, () => { alive(); return desktop.maps.get(pid); });
  const p = start(tool('xprobe'), [String(window), String(PING_MS), String(keyMs), String(readMs)], { env: desktop.env, stdio: ['pipe', 'pipe', 'pipe'] });
  const damage = []; // { at, x, y, w, h }
  const pixels = []; // the same, of pixels read back that changed
  const pings = []; // { sent, rtt }
  const keys = []; // sent at
  let ready = false;
  p.done = new Promise((resolve) => p.stdout.on('end', resolve));
  collectLines(p.stdout, (line) => {
    const f = line.split(' ');
    if (f[0] === 'ready') ready = true;
    else if (f[0] === 'damage') damage.push({ at: Number(f[1]) / 1e6, x: +f[2], y: +f[3], w: +f[4], h: +f[5] });
    else if (f[0] === 'pixels') pixels.push({ at: Number(f[1]) / 1e6, x: +f[2], y: +f[3], w: +f[4], h: +f[5] });
    else if (f[0] === 'ping') pings.push({ sent: Number(f[2]) / 1e6, rtt: Number(f[3]) / 1e6 });
    else if (f[0] === 'pending') pings.push({ sent: Number(f[2]) / 1e6, rtt: null });
    else if (f[0] === 'key') keys.push(Number(f[2]) / 1e6);
  });
  await waitUntil('the probe', () => {
    if (!running(p)) throw new Error(`xprobe ended: ${p.stderrText()}`);
    return ready;
  });
  return {
    pid,
    damage,
    // What says the view changed: the pixels read back, or X's damage without the read-back.
    screen: readMs > 0 ? pixels : damage,
    async finish() {
      const endedAt = now();
      p.stdin.end();
      await Promise.race([p.done, sleep(5000)]);
      for (const ping of pings) if (ping.rtt === null) ping.rtt = endedAt - ping.sent;
      return { damage, pings, keys, endedAt };
    },
  };
}

const readTimes = (file) => {
  if (!existsSync(file)) return null;
  const text = readFileSync(file, 'utf8');
  if (!text.endsWith('\n')) return null;
  const [first, last, writes] = text.trim().split(' ');
  return { first: Number(BigInt(first)) / 1e6, last: Number(BigInt(last)) / 1e6, writes: writes === undefined ? null : Number(writes) };
};

const intersects = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

// Waits for the flood's end and then for its region to be still; returns the figures.
async function onScreen(watch, account, alive) {
  const times = await waitUntil('the flood to end', () => { alive(); return readTimes(account.times); }, FLOOD_TIMEOUT_MS, 20);
  // The region from X's damage, one rectangle a draw: a read-back's box may join the view with
  // a label drawn in the same few ms (the Errors tab's count) and so take the label in.
  // NB: with the Errors tab up, the largest is the tab widget's, whose tab bar (a strip of its
  // width along its top, drawn again at every count) is left out: its label goes on counting
  // the errors after the output's last byte, which is no change of the output view.
  const region = () => {
    let best = null;
    for (const d of watch.damage) {
      if (d.at < times.first) continue;
      if (!best || d.w * d.h > best.w * best.h) best = d;
    }
    if (!best) return best;
    let top = best.y;
    for (const d of watch.damage) {
      if (d.at >= times.first && d.x === best.x && d.y === best.y && d.w === best.w && d.h * 4 < best.h) top = Math.max(top, d.y + d.h);
    }
    return { ...best, y: top, h: best.h - (top - best.y) };
  };
  const lastInRegion = () => {
    const r = region();
    let last = null;
    for (const d of watch.screen) if (d.at >= times.first && r && intersects(d, r)) last = d.at;
    return last;
  };
  let shownLog = 0;
  await waitUntil('the view to be still', () => {
    alive();
    const last = lastInRegion();
    if (process.env.FLOOD_DEBUG && now() - shownLog > 1000) {
      shownLog = now();
      log(`debug: region ${JSON.stringify(region())}, ${watch.screen.length} changes, the last ${JSON.stringify(watch.screen.at(-1))} at ${(now() - watch.screen.at(-1)?.at).toFixed(0)} ms ago; last in region ${last?.toFixed(0)}; flood ${JSON.stringify(times)}`);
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

// The anchor: the same writer into a plain pipe reader, from the first byte written to the
// last byte read (`ms`); `writerMs` is the writer's own first to last write.
async function pipeRun(desktop, bytes) {
  const account = floodAccount(desktop);
  const readTimesFile = `${account.times}.read`;
  const load = loadAverage();
  const child = start('/bin/sh', ['-c', '"$0" "$@" | "$PIPE_READER" "$READ_TIMES"', process.execPath, floodJs, String(bytes), account.times, 'exit'],
    { env: { ...account.env, PIPE_READER: tool('pipe_reader'), READ_TIMES: readTimesFile }, cwd: account.dir });
  try {
    await waitUntil('the pipe reader', () => child.status, FLOOD_TIMEOUT_MS, 20);
    const t = readTimes(account.times);
    const r = existsSync(readTimesFile) ? readFileSync(readTimesFile, 'utf8').trim().split(' ').map((x) => Number(BigInt(x))) : null;
    if (!t || !r || r[2] !== bytes) throw new Error(`the flood into the pipe reader failed: ${child.stderrText()}`);
    return { ms: r[1] / 1e6 - t.first, writerMs: t.last - t.first, reads: r[3], load };
  } finally {
    await endAccount([child], account);
  }
}

// The window still for `ms`: nothing damaged in it since.
const windowStill = (watch, alive, what, ms = 300) => waitUntil(what, () => {
  alive();
  const last = watch.damage.at(-1);
  return last && now() - last.at >= ms;
}, WAIT_MS, 10);

// The flood on standard error alone waits for TIMES_FILE.go: once its first line has put the
// Errors tab up, the tab comes to the front as a user brings it (a click in the output view,
// then Ctrl+Tab) and the flood is let go, so that what is watched is the Errors pane.
async function errorsInFront(desktop, watch, account, alive) {
  await waitUntil('the first error line', () => { alive(); return existsSync(`${account.times}.up`); }, WAIT_MS, 10);
  await windowStill(watch, alive, 'the window still with the Errors tab up');
  let page = null;
  for (const d of watch.damage) if (!page || d.w * d.h > page.w * page.h) page = d;
  const window = desktop.maps.get(watch.pid);
  const keyAt = now();
  execFileSync('/usr/bin/xdotool', ['mousemove', '--window', String(window), String(page.x + (page.w >> 1)), String(page.y + (page.h >> 1)),
    'click', '1', 'key', '--clearmodifiers', 'ctrl+Tab'], { env: desktop.env });
  // The pane in front: a page's worth of the window drawn again.
  await waitUntil('the Errors tab in front', () => {
    alive();
    return watch.damage.some((d) => d.at >= keyAt && d.w * d.h * 2 >= page.w * page.h);
  }, WAIT_MS, 10);
  await windowStill(watch, alive, 'the window still with the Errors tab in front');
  writeFileSync(`${account.times}.go`, '');
}

// `flood`: flood-server.js's options (colour, stderr, errors).
async function launcherRun(desktop, prefix, bytes, flood = {}) {
  const account = floodAccount(desktop);
  const port = await freePort();
  const load = loadAverage();
  mkdirSync(path.join(account.config, 'pimlo-launcher'), { recursive: true });
  writeFileSync(path.join(account.config, 'pimlo-launcher', 'pimlo-launcher.conf'), `[General]\nport=${port}\n`);
  writeFileSync(path.join(prefix.resources, 'flood.json'), JSON.stringify({ bytes, times: account.times, ...flood }));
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
  // NB: the launcher copies every error byte to its own standard error as it takes it, so a
  // reader of that (this script) sets the pace of the Errors pane, and would keep every byte of
  // it: with a flood on standard error (alone or beside standard output's), the copy goes to
  // /dev/null, as a launcher started from a menu without a journal has it.
  const errorFlood = flood.errors || flood.stderr;
  const child = start(prefix.binary, [], { env: account.env, stdio: ['ignore', 'pipe', errorFlood ? 'ignore' : 'pipe'] });
  const lines = collectLines(child.stdout);
  const alive = () => { if (!running(child)) throw new Error(`launcher ended early${errorFlood ? '' : `: ${child.stderrText()}`}`); };
  try {
    const watch = await probe(desktop, child.pid, alive);
    await waitUntil('the server launch trace', () => { alive(); return lines.some((l) => l.startsWith('launchNodeAsProcess: about to launch process with id=')); }, WAIT_MS, 5);
    if (flood.errors) await errorsInFront(desktop, watch, account, alive);
    const idle = status(child.pid);
    const cpuBefore = cpuMs(child.pid);
    const shown = await onScreen(watch, account, alive);
    const after = status(child.pid);
    const cpuAfter = cpuMs(child.pid);
    const { pings } = await watch.finish();
    // With a flood on standard error too: its writer's own first to last write, the pace the
    // launcher took it at.
    const errTimes = flood.stderr ? await waitUntil('the standard error flood to end', () => { alive(); return readTimes(`${account.times}.stderr`); }, FLOOD_TIMEOUT_MS, 20) : null;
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
      load,
      ...(errTimes ? { errMs: errTimes.last - errTimes.first } : {}),
    };
  } finally {
    await endAccount([child, listener], account);
  }
}

// A program that shows what comes into a FIFO (the flood opens it once the window is up).
async function anchorRun(desktop, bytes, kind) {
  const account = floodAccount(desktop);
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
// The tiny-writes storm

async function tinyPipeRun(desktop) {
  const account = floodAccount(desktop);
  const child = start('/bin/sh', ['-c', '"$0" "$@" | cat > /dev/null', process.execPath, floodJs, 'tiny', String(tinySeconds), account.times, 'exit'],
    { env: account.env, cwd: account.dir });
  try {
    await waitUntil('the pipe reader', () => child.status, tinySeconds * 1000 + WAIT_MS, 20);
    const t = readTimes(account.times);
    if (!t) throw new Error(`the storm into the pipe reader failed: ${child.stderrText()}`);
    return { writes: t.writes, perSecond: (t.writes * 1000) / (t.last - t.first) };
  } finally {
    await endAccount([child], account);
  }
}

// The rectangle that the keys change while the launcher is idle (before the storm): the one
// most often drawn between a key and the next.
function keyField(keys, damage, before) {
  const seen = new Map();
  keys.filter((k) => k < before).forEach((sent, i, idle) => {
    const next = idle[i + 1] ?? sent + KEY_MS;
    for (const d of damage) {
      if (d.at < sent || d.at >= next) continue;
      const id = `${d.x} ${d.y} ${d.w} ${d.h}`;
      seen.set(id, (seen.get(id) ?? 0) + 1);
    }
  });
  let best = null;
  for (const [id, n] of seen) if (!best || n > best.n) best = { id, n };
  if (!best) return null;
  const [x, y, w, h] = best.id.split(' ').map(Number);
  return { x, y, w, h, seen: best.n };
}

// Each key pressed in [from, to]: the time to the field's next change (or, unanswered, its
// age at `endedAt`).
function keyLatencies(keys, damage, field, from, to, endedAt) {
  const changes = damage.filter((d) => intersects(d, field)).map((d) => d.at);
  const latencies = [];
  let j = 0;
  for (const sent of keys) {
    if (sent < from || sent > to) continue;
    while (j < changes.length && changes[j] < sent) ++j;
    latencies.push(j < changes.length ? { ms: changes[j] - sent, answered: true } : { ms: endedAt - sent, answered: false });
  }
  return latencies;
}

async function tinyLauncherRun(desktop, prefix, profiled = false) {
  const account = floodAccount(desktop);
  const port = await freePort();
  mkdirSync(path.join(account.config, 'pimlo-launcher'), { recursive: true });
  writeFileSync(path.join(account.config, 'pimlo-launcher', 'pimlo-launcher.conf'), `[General]\nport=${port}\n`);
  writeFileSync(path.join(prefix.resources, 'flood.json'), JSON.stringify({ tiny: tinySeconds, times: account.times }));
  // Profiled, it runs under perf from its start, so that the threads it starts later (Qt's
  // pool) are recorded too, on CLOCK_MONOTONIC, the storm's clock; the stacks are unwound
  // from DWARF, as neither it nor Qt keeps frame pointers (-g alone gives broken stacks). Its
  // binaries are kept beside the file, as the prefix goes with the run.
  const child = profiled
    ? start('/usr/bin/perf', ['--buildid-dir', `${tinyPerf}.debug`, 'record', '--call-graph', 'dwarf', '-F', '499', '-q',
      '-k', 'CLOCK_MONOTONIC', '-o', tinyPerf, '--', prefix.binary],
      { env: account.env, stdio: ['ignore', 'pipe', 'pipe'] })
    : start(prefix.binary, [], { env: account.env, stdio: ['ignore', 'pipe', 'pipe'] });
  // Its standard output carries a trace of every chunk: read as it comes, looked at until the
  // server is started, then dropped.
  let launched = false;
  let seen = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    if (launched) return;
    seen = (seen + text).slice(-4096);
    launched = /launchNodeAsProcess: about to launch process with id=[1-9]/.test(seen);
  });
  const alive = () => { if (!running(child)) throw new Error(`launcher ended early: ${child.stderrText()}`); };
  try {
    const pid = !profiled ? child.pid : await waitUntil('the launcher under perf', () => {
      alive();
      return Number(readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim().split(' ')[0]) || null;
    });
    const watch = await probe(desktop, pid, alive, KEY_MS, 0);
    await waitUntil('the server launch trace', () => { alive(); return launched; }, WAIT_MS, 5);
    const idle = status(pid);
    const cpuBefore = cpuMs(pid);
    const threadsBefore = threadCpuMs(pid);
    const times = await waitUntil('the storm to end', () => { alive(); return readTimes(account.times); }, tinySeconds * 1000 + WAIT_MS, 5);
    const cpuAfter = cpuMs(pid);
    const threadsAfter = threadCpuMs(pid);
    const seconds = (times.last - times.first) / 1000;
    const shown = await onScreen(watch, account, alive);
    const after = status(pid);
    const { pings, keys, damage, endedAt } = await watch.finish();
    if (profiled) {
      // The launcher ends; perf then writes its file out and ends too.
      process.kill(pid, 'SIGTERM');
      await Promise.race([child.exited, sleep(60_000)]);
      log(`the storm in ${tinyPerf} (main thread ${pid}): perf --buildid-dir ${tinyPerf}.debug report -i ${tinyPerf} `
        + `--time ${(times.first / 1e3).toFixed(6)},${(times.last / 1e3).toFixed(6)}`);
    }
    const threads = [...threadsAfter].map(([tid, t]) => ({ tid, name: t.name, ms: t.ms - (threadsBefore.get(tid)?.ms ?? 0) }));
    // The other threads by name, summed: the launch worker and the error capture (unnamed, so
    // they bear the program's name), Qt's X event reader, Qt's thread pool, ...
    const byName = {};
    for (const t of threads) if (t.tid !== pid) byName[t.name] = (byName[t.name] ?? 0) + t.ms / 1000 / seconds;
    const main = threads.find((t) => t.tid === pid);
    const field = keyField(keys, damage, times.first);
    if (process.env.FLOOD_DEBUG)
      log(`debug: key field ${JSON.stringify(field)}; threads ${JSON.stringify(threads)}`);
    const latencies = field ? keyLatencies(keys, damage, field, times.first, times.last, endedAt) : [];
    const keyMs = latencies.map((l) => l.ms);
    const pingRtts = pings.filter((p) => p.sent >= times.first && p.sent <= times.last).map((p) => p.rtt);
    // What was drawn during the storm, how often: each rectangle's puts per second (the view,
    // its scroll bar, the field the keys move in, ...).
    const drawn = {};
    for (const d of damage) {
      if (d.at < times.first || d.at > times.last) continue;
      const id = `${d.w}x${d.h} at ${d.x},${d.y}`;
      drawn[id] = (drawn[id] ?? 0) + 1 / seconds;
    }
    return {
      writes: times.writes,
      perSecond: times.writes / seconds,
      keys: latencies.length,
      keysAnswered: latencies.filter((l) => l.answered).length,
      keyP50: quantile(keyMs, 0.5),
      keyP99: quantile(keyMs, 0.99),
      keyWorst: keyMs.length ? Math.max(...keyMs) : null,
      pingP50: quantile(pingRtts, 0.5),
      pingP99: quantile(pingRtts, 0.99),
      pingWorst: pingRtts.length ? Math.max(...pingRtts) : null,
      drawn,
      cores: (cpuAfter - cpuBefore) / 1000 / seconds,
      mainCores: main ? main.ms / 1000 / seconds : null,
      otherCores: byName,
      lagMs: shown.shownAt - shown.last,
      idleAnonKb: idle.rssAnonKb,
      anonKb: after.rssAnonKb,
    };
  } finally {
    await endAccount([child], account);
  }
}

async function tinyMain() {
  const prefix = floodPrefix();
  const plain = await openDesktop('plain', false);
  const pipe = [];
  const launcher = [];
  if (tinyPerf) {
    // A round of its own, left out of the figures: the profiler costs the launcher too.
    const v = await tinyLauncherRun(plain, prefix, true);
    log(`tiny writes, profiled into ${tinyPerf} (not counted): ${JSON.stringify(v, (k, x) => (typeof x === 'number' ? Number(x.toFixed(2)) : x))}`);
  }
  for (let round = 1; round <= runs; ++round) {
    for (const [name, list, fn] of [['pipe reader', pipe, () => tinyPipeRun(plain)], ['launcher', launcher, () => tinyLauncherRun(plain, prefix)]]) {
      try {
        const v = await fn();
        list.push(v);
        log(`tiny writes round ${round}: ${name}: ${JSON.stringify(v, (k, x) => (typeof x === 'number' ? Number(x.toFixed(2)) : x))}`);
      } catch (err) {
        list.push(null);
        log(`tiny writes round ${round}: ${name}: failed: ${err.message}`);
      }
    }
  }
  const of = (list, fn) => median(list.map((v, i) => {
    try { return v === null ? null : fn(v, i); } catch { return null; }
  }));
  const rows = [];
  const row = (figure, measured, anchor, goal = '-') => rows.push(`| ${figure} | ${measured} | ${anchor} | ${goal} |`);
  const perSecond = (v) => (v === null ? '-' : `${(v / 1e6).toFixed(2)} M/s`);
  const cores = (v) => fmt(v, 2, ' cores');
  const names = [...new Set(launcher.filter(Boolean).flatMap((v) => Object.keys(v.otherCores)))].sort();
  row('writes per second the server made: into the launcher vs into the plain pipe reader (cat > /dev/null)',
    perSecond(of(launcher, (v) => v.perSecond)), perSecond(of(pipe, (v) => v.perSecond)));
  row('the same, launcher / pipe reader (per round)', fmt(of(launcher, (v, i) => (100 * v.perSecond) / pipe[i].perSecond), 0, ' %'), '-');
  row('writes in the storm', fmt(of(launcher, (v) => v.writes / 1e6), 1, ' M'), fmt(of(pipe, (v) => v.writes / 1e6), 1, ' M'));
  row(`key latency (Home/End every ${KEY_MS} ms through XTEST to the port field's change on screen), p50`, fmtMs(of(launcher, (v) => v.keyP50)), '-', '<= 50 ms');
  row('key latency, p99', fmtMs(of(launcher, (v) => v.keyP99)), '-', '<= 50 ms');
  row('key latency, worst', fmtMs(of(launcher, (v) => v.keyWorst)), '-', '<= 50 ms');
  row('keys pressed during the storm / answered on screen', `${fmt(of(launcher, (v) => v.keys))} / ${fmt(of(launcher, (v) => v.keysAnswered))}`, '-');
  row(`main thread: Expose probe round trip every ${PING_MS} ms, p50 / p99 / worst`,
    `${fmtMs(of(launcher, (v) => v.pingP50))} / ${fmtMs(of(launcher, (v) => v.pingP99))} / ${fmtMs(of(launcher, (v) => v.pingWorst))}`, '-');
  row('launcher CPU over the storm (user + system, all threads)', cores(of(launcher, (v) => v.cores)), '-', '< 0.5 cores');
  row('of which its main thread', cores(of(launcher, (v) => v.mainCores)), '-');
  for (const name of names) row(`of which its threads named "${name}"`, cores(of(launcher, (v) => v.otherCores[name] ?? 0)), '-');
  // The rectangles drawn most often: the view and its scroll bar lead.
  const rects = [...new Set(launcher.filter(Boolean).flatMap((v) => Object.keys(v.drawn)))]
    .map((id) => ({ id, rate: of(launcher, (v) => v.drawn[id] ?? 0) }))
    .sort((a, b) => b.rate - a.rate).slice(0, 4);
  for (const { id, rate } of rects) row(`drawn during the storm: the window's rectangle ${id} (X damage)`, fmt(rate, 0, ' /s'), '-');
  row('last byte written to on screen', fmtMs(of(launcher, (v) => v.lagMs)), '-');
  row('memory: launcher RssAnon before the storm / after it', `${fmt(of(launcher, (v) => v.idleAnonKb / 1024), 1, ' MB')} / ${fmt(of(launcher, (v) => v.anonKb / 1024), 1, ' MB')}`, '-');
  await benchRun.close();
  const head = ['| figure | launcher | anchor | goal |', '|---|---|---|---|'];
  process.stdout.write(`${[...head, ...rows].join('\n')}\n`);
  process.stdout.write(`(one byte per write for ${tinySeconds} s; medians of ${runs} rounds, ratios taken per round; `
    + `Xvfb 1280x800x24 + openbox, private session bus; ${os.cpus().length} cores)\n`, () => process.exit(0));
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
  row('anchor: plain pipe reader, first byte written to last byte read', (r, i) => r.pipe[i].ms, fmtMs);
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

// ---------------------------------------------------------------------------------------
// The headline rows, as JSON: [{ id, figure, value, goal, load }], `value` as printed.

async function headlineMain() {
  const sizesMb = (process.env.HEADLINE_SIZES || '10,100,1000').split(',').map(Number);
  const wanted = new Set((process.env.HEADLINE_ROWS || 'throughput,colour,stderr,errors,a11y').split(','));
  // HEADLINE_COMPARE=LAUNCHER: a second build in the same rounds, each of its runs beside the
  // same run of this one (their order turned every round), with rows of its own and its times
  // against this one's.
  const builds = [{ id: '', label: '', prefix: floodPrefix() }];
  if (process.env.HEADLINE_COMPARE)
    builds.push({ id: 'compare-', label: 'compared build: ', prefix: floodPrefix(process.env.HEADLINE_COMPARE, 'prefix-compare') });
  const plain = await openDesktop('plain', false);
  const a11y = wanted.has('a11y') ? await openDesktop('a11y', true) : null;
  const kinds = [['launcher', plain, {}], ['colour', plain, { colour: true }], ['stderr', plain, { stderr: true }], ['errors', plain, { errors: true }], ['a11y', a11y, {}]]
    .filter(([kind]) => kind === 'launcher' || (wanted.has(kind) && (kind !== 'a11y' || a11y)));
  const rows = [];
  const loads = [];
  const raw = {}; // mb -> every run's figures, for a reader of the JSON
  for (const mb of sizesMb) {
    const bytes = mb * 1_000_000;
    const pipe = [];
    const sets = builds.map(() => ({ launcher: [], colour: [], stderr: [], errors: [], a11y: [] }));
    for (let round = 1; round <= runs; ++round) {
      const attempt = async (name, list, fn) => {
        try {
          const v = await fn();
          list.push(v);
          loads.push(v.load);
          log(`${mb} MB round ${round}: ${name}: ${JSON.stringify(v, (k, x) => (typeof x === 'number' ? Number(x.toFixed(2)) : x))}`);
        } catch (err) {
          list.push(null);
          log(`${mb} MB round ${round}: ${name}: failed: ${err.message}`);
        }
      };
      await attempt('pipe reader', pipe, () => pipeRun(plain, bytes));
      for (const [kind, desktop, flood] of kinds) {
        const order = round % 2 ? builds.keys() : [...builds.keys()].reverse();
        for (const b of order) await attempt(`${builds[b].label}${kind}`, sets[b][kind], () => launcherRun(desktop, builds[b].prefix, bytes, flood));
      }
    }
    raw[mb] = { pipe, builds: builds.map((build, b) => ({ binary: build.prefix.source, ...sets[b] })) };
    // The median over rounds of fn(round); null where a run of it failed.
    const of = (fn) => median(pipe.map((_, i) => {
      try { const v = fn(i); return v === null || !Number.isFinite(v) ? null : v; } catch { return null; }
    }));
    // The lowest and the highest of fn(round) over the rounds, "lo-hi" (one round: its value).
    const span = (fn, digits) => {
      const v = pipe.map((_, i) => {
        try { const x = fn(i); return x === null || !Number.isFinite(x) ? null : x; } catch { return null; }
      }).filter((x) => x !== null);
      return v.length ? `${Math.min(...v).toFixed(digits)}-${Math.max(...v).toFixed(digits)}` : '-';
    };
    const loadOf = (...lists) => median(lists.flat().filter(Boolean).map((v) => v.load));
    const mbps = (ms) => (ms ? (mb * 1e3) / ms : null);
    builds.forEach((build, b) => {
      const r = { pipe, ...sets[b] };
      const add = (id, figure, value, goal, ...lists) => rows.push({ id: `${build.id}${id}-${mb}`, figure: `${build.label}${figure}, ${mb} MB`, value, goal, load: loadOf(...lists) });
      const L = r.launcher;
      const share = (i) => (100 * r.pipe[i].ms) / L[i].ms;
      add('throughput', 'throughput into the view vs the pipe reader (range over rounds; launcher MB/s; pipe reader MB/s)',
        `${fmt(of(share), 0, ' %')} (${span(share, 0)} %; ${fmt(of((i) => mbps(L[i].ms)), 0)}; ${fmt(of((i) => mbps(r.pipe[i].ms)), 0)} MB/s)`,
        mb < 100 ? '>= 50 %' : '>= 70 %', r.pipe, L);
      if (b > 0) {
        const versus = (i) => L[i].ms / sets[0].launcher[i].ms;
        add('versus', 'first byte written to the view still: vs this build (per round; range)',
          `${fmt(of(versus), 2, 'x')} (${span(versus, 2)})`, '-', L, sets[0].launcher);
      }
      add('shown', 'launcher: first byte written to the view still / anchor: to the last byte read (ranges)',
        `${fmtMs(of((i) => L[i].ms))} / ${fmtMs(of((i) => r.pipe[i].ms))} (${span((i) => L[i].ms, 0)} / ${span((i) => r.pipe[i].ms, 0)} ms)`, '-', r.pipe, L);
      if (b === 0) {
        add('writer', 'anchor: the writer alone, first to last write returned (MB/s; reads of the reader)',
          `${fmt(of((i) => mbps(r.pipe[i].writerMs)), 0, ' MB/s')} (${fmt(of((i) => r.pipe[i].reads), 0)} reads)`, '-', r.pipe);
      }
      add('lag', 'last byte written to on screen / main-thread stall worst (the worst round\'s)',
        `${fmtMs(of((i) => L[i].lagMs))} / ${fmtMs(of((i) => L[i].worst))} (${fmtMs(Math.max(...L.filter(Boolean).map((v) => v.lagMs)))} / ${fmtMs(Math.max(...L.filter(Boolean).map((v) => v.worst)))})`,
        '<= 20 ms / <= 33 ms', L);
      add('memory', 'launcher RssAnon growth / VmHWM after the flood',
        `+${fmt(of((i) => (L[i].anonKb - L[i].idleAnonKb) / 1024), 1, ' MB')} / ${fmt(of((i) => L[i].hwmKb / 1024), 0, ' MB')}`,
        mb >= 1000 ? '<= +64 MB' : '-', L);
      const cpu = (i) => L[i].cpuMs / mb;
      add('cpu', 'launcher CPU per MB (user + system, all threads; range)', `${fmt(of(cpu), 2, ' ms/MB')} (${span(cpu, 2)})`, '-', L);
      if (wanted.has('colour')) {
        const colour = (i) => r.colour[i].ms / L[i].ms;
        add('colour', 'coloured flood (SGR on every line): time vs plain (range; VmHWM)',
          `${fmt(of(colour), 2, 'x')} (${span(colour, 2)}; ${fmt(of((i) => r.colour[i].hwmKb / 1024), 0, ' MB')})`, '<= 1.2x', r.colour, L);
      }
      if (wanted.has('stderr')) {
        const both = (i) => r.stderr[i].ms / L[i].ms;
        add('stderr', 'as much on standard error meanwhile: standard output\'s time vs alone (range)',
          `${fmt(of(both), 2, 'x')} (${span(both, 2)})`, '<= 1.2x', r.stderr, L);
        add('stderr-pace', 'standard error taken at (its writer\'s first to last write)',
          fmt(of((i) => mbps(r.stderr[i].errMs)), 0, ' MB/s'), '-', r.stderr);
        add('stderr-cpu', 'standard error\'s CPU per MB (both - alone) vs the output view\'s (alone)',
          `${fmt(of((i) => (r.stderr[i].cpuMs - L[i].cpuMs) / mb), 2)} vs ${fmt(of((i) => L[i].cpuMs / mb), 2)} ms/MB`, '-', r.stderr, L);
      }
      if (wanted.has('errors')) {
        add('errors', 'the Errors pane in front, standard error alone: first byte to the pane still vs the output view\'s (pane MB/s; lag)',
          `${fmt(of((i) => r.errors[i].ms / L[i].ms), 2, 'x')} (${fmt(of((i) => mbps(r.errors[i].ms)), 0)} MB/s; ${fmtMs(of((i) => r.errors[i].lagMs))})`,
          'the same', r.errors, L);
      }
      if (a11y) {
        const bus = (i) => r.a11y[i].ms / L[i].ms;
        add('a11y', 'accessibility bus + listener: time vs without (range; lag / stall worst)',
          `${fmt(of(bus), 2, 'x')} (${span(bus, 2)}; ${fmtMs(of((i) => r.a11y[i].lagMs))} / ${fmtMs(of((i) => r.a11y[i].worst))})`,
          mb < 100 ? '-' : '<= 1.2x', r.a11y, L);
        add('a11y-memory', 'accessibility bus + listener: VmHWM after the flood vs without',
          `${fmt(of((i) => r.a11y[i].hwmKb / 1024), 0, ' MB')} vs ${fmt(of((i) => L[i].hwmKb / 1024), 0, ' MB')}`, '-', r.a11y, L);
      }
    });
  }
  await benchRun.close();
  writeFileSync(outArg, JSON.stringify({ rounds: runs, readMs: READ_MS, rows, loads, raw }, null, 1));
  process.exit(0);
}

(modeArg === 'tiny' ? tinyMain() : modeArg === 'headline' ? headlineMain() : main()).catch(async (err) => {
  log(`flood bench: ${err.stack ?? err.message}`);
  await benchRun.close();
  process.exit(1);
});
