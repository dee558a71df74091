// The desktop figures, on a private X display (Xvfb + openbox) and a private session bus:
//  - xterm showing the same flood as the output path (default scrollback, and keeping every line),
//  - process start to window on screen, and idle memory, of the real launcher against a minimal
//    Qt Widgets window,
//  - the server's quit line to the launcher gone.
// Prints the output path's table (read from a file) with these rows added.
//
// node desktop_bench.mjs LAUNCHER MINIMAL_WINDOW MAPWATCH FLOOD_JS BYTES TABLE_FILE FIGURES_FILE

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [launcher, minimalWindow, mapwatchBinary, floodJs, bytesText, tableFile, figuresFile] = process.argv.slice(2);
const bytes = Number(bytesText);
const runs = Math.max(3, Number(process.env.BENCH_RUNS || 3));
// Start-ups are short and noisier (tens of ms): more of them, alternating the two programs.
const startupRuns = Math.max(runs, Number(process.env.BENCH_STARTUP_RUNS || 7));
const xtermAllLines = 1_100_000;
const QUIT_LINE = '**PIMLO QUIT BY USER**';
const WAIT_MS = 20_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => Number(process.hrtime.bigint()) / 1e6; // CLOCK_MONOTONIC, ms
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const log = (text) => process.stderr.write(`${text}\n`);

async function waitFor(what, probe, timeoutMs = WAIT_MS, intervalMs = 2) {
  const deadline = now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (now() >= deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}

// ---------------------------------------------------------------------------------------
// Processes: each child leads a group of its own; all of them, and anything that still runs
// with one of this run's HOME folders (the launcher's server has a group of its own), end on exit.

const root = mkdtempSync(path.join(os.tmpdir(), 'pimlo-desktop-bench-'));
const children = [];

function statFields(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

function isAlive(pid) {
  const state = statFields(pid)?.[0];
  return state !== undefined && state !== 'Z' && state !== 'X';
}

function statusKb(pid, key) {
  try {
    const match = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
    return match ? Number(match[1]) : null;
  } catch {
    return null;
  }
}

// Live processes whose HOME is `home`, or any of the accounts' HOME folders in this run's folder.
function ourStrays(home = null) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const env = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      const match = home ? (e) => e === `HOME=${home}` : (e) => e.startsWith(`HOME=${root}/`);
      if (env.some(match) && isAlive(Number(entry))) found.push(Number(entry));
    } catch { /* gone, or not ours */ }
  }
  return found;
}

function start(file, args, options = {}) {
  const child = spawn(file, args, { detached: true, stdio: ['ignore', 'ignore', 'pipe'], ...options });
  children.push(child);
  const stderr = [];
  child.stderr?.on('data', (d) => stderr.push(d));
  child.stderrText = () => Buffer.concat(stderr).toString('utf8');
  child.exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal, at: now() }));
    child.once('error', (error) => resolve({ code: null, signal: null, error, at: now() }));
  });
  child.exited.then((status) => { child.status = status; });
  return child;
}

function running(child) {
  return child.exitCode === null && child.signalCode === null;
}

async function stop(child) {
  for (const [signal, ms] of [['SIGTERM', 2000], ['SIGKILL', 2000]]) {
    if (!running(child)) return;
    try { process.kill(-child.pid, signal); } catch { /* gone */ }
    await Promise.race([child.exited, sleep(ms)]);
  }
}

async function sweep(home = null) {
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    const strays = ourStrays(home);
    if (strays.length === 0) return;
    for (const pid of strays) {
      try { process.kill(pid, signal); } catch { /* gone */ }
    }
    await waitFor('strays to end', () => ourStrays(home).length === 0, 2000, 20).catch(() => {});
  }
}

let cleanedUp = false;
async function cleanup() {
  if (cleanedUp) return;
  cleanedUp = true;
  await sweep();
  for (const child of [...children].reverse()) await stop(child);
  rmSync(root, { recursive: true, force: true });
}
process.once('exit', () => {
  for (const child of children) if (running(child)) try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
  for (const pid of ourStrays()) try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  rmSync(root, { recursive: true, force: true });
});
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
  process.once(signal, () => { cleanup().finally(() => process.exit(128 + number)); });
}

// ---------------------------------------------------------------------------------------
// The desktop

function runQuiet(file, args, env) {
  return new Promise((resolve) => {
    const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.once('exit', (code) => resolve({ code, out }));
    child.once('error', () => resolve({ code: -1, out }));
  });
}

async function startDesktop() {
  const xvfb = start('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display: ${xvfb.stderrText()}`)), WAIT_MS);
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) { clearTimeout(timer); resolve(`:${text.trim()}`); }
    });
    xvfb.exited.then(() => { clearTimeout(timer); reject(new Error(`Xvfb ended: ${xvfb.stderrText()}`)); });
  });
  xvfb.stdio[3].destroy();

  const runtime = path.join(root, 'desktop-runtime');
  mkdirSync(runtime, { mode: 0o700 });
  const home = path.join(root, 'desktop-home');
  mkdirSync(home);
  const bus = `unix:path=${runtime}/bus`;
  const dbus = start('/usr/bin/dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${bus}`],
    { env: { PATH: '/usr/bin:/bin', HOME: home, XDG_RUNTIME_DIR: runtime } });
  await waitFor('the session bus', () => {
    if (!running(dbus)) throw new Error(`dbus-daemon ended: ${dbus.stderrText()}`);
    return existsSync(`${runtime}/bus`);
  });

  const env = { PATH: '/usr/local/bin:/usr/bin:/bin', HOME: home, DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus,
    XDG_RUNTIME_DIR: runtime, LANG: 'C.UTF-8' };
  const openbox = start('/usr/bin/openbox', ['--sm-disable'], { env });
  await waitFor('openbox to manage the display', async () => {
    if (!running(openbox)) throw new Error(`openbox ended: ${openbox.stderrText()}`);
    const { code, out } = await runQuiet('/usr/bin/xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], env);
    return code === 0 && /window id #/.test(out);
  }, WAIT_MS, 20);

  // Every window that becomes viewable, by process id, on the monotonic clock.
  const maps = new Map();
  const watcher = start(mapwatchBinary, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let partial = '';
  let ready = false;
  watcher.stdout.setEncoding('utf8');
  watcher.stdout.on('data', (text) => {
    const lines = (partial + text).split('\n');
    partial = lines.pop();
    for (const line of lines) {
      if (line === 'ready') ready = true;
      const m = line.match(/^map (\d+) (\d+) (\d+)$/);
      if (m) maps.set(Number(m[1]), Number(BigInt(m[3])) / 1e6);
    }
  });
  await waitFor('the map watcher', () => {
    if (!running(watcher)) throw new Error(`mapwatch ended: ${watcher.stderrText()}`);
    return ready;
  });
  return { env, bus, display, maps, watcher };
}

// ---------------------------------------------------------------------------------------
// Start-up, idle memory and quit

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen({ host: '127.0.0.1', port: 0 }, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function postQuit(port) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/quit',
      headers: { 'Host': `127.0.0.1:${port}`, 'X-Pimlo-Quit': '1', 'Content-Length': 0 } }, (response) => {
      response.resume();
      response.on('end', () => resolve({ status: response.statusCode, at: now() }));
    });
    request.once('error', reject);
    request.end();
  });
}

// A fresh HOME, settings and runtime folder per start, as a first start on a new account
// (fontconfig's system cache is shared, as it is there).
function freshAccount(desktop, name) {
  const dir = path.join(root, name);
  const a = { home: path.join(dir, 'home'), config: path.join(dir, 'config'), runtime: path.join(dir, 'runtime'), bin: path.join(dir, 'bin') };
  for (const d of [a.home, a.config, a.bin]) mkdirSync(d, { recursive: true });
  mkdirSync(a.runtime, { mode: 0o700 });
  // The desktop's URL opener stands in here: nothing opens a browser.
  writeFileSync(path.join(a.bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  a.env = { ...desktop.env, PATH: `${a.bin}:${desktop.env.PATH}`, HOME: a.home, XDG_CONFIG_HOME: a.config,
    XDG_RUNTIME_DIR: a.runtime, XDG_CACHE_HOME: path.join(a.home, '.cache'), XDG_DATA_HOME: path.join(a.home, '.local', 'share'),
    QT_QPA_PLATFORM: 'xcb' };
  a.dir = dir;
  return a;
}

async function minimalRun(desktop, index) {
  const account = freshAccount(desktop, `minimal-${index}`);
  const t0 = now();
  const child = start(minimalWindow, [], { env: account.env });
  try {
    const mappedAt = await waitFor('the minimal window on screen', () => {
      if (!running(child)) throw new Error(`minimal window ended: ${child.stderrText()}`);
      return desktop.maps.get(child.pid);
    });
    await sleep(Math.max(0, mappedAt + 2000 - now()));
    return { startupMs: mappedAt - t0, rssKb: statusKb(child.pid, 'VmRSS') };
  } finally {
    await stop(child);
    await sweep(account.home);
    rmSync(account.dir, { recursive: true, force: true });
  }
}

async function launcherRun(desktop, index) {
  const account = freshAccount(desktop, `launcher-${index}`);
  const port = await freePort();
  mkdirSync(path.join(account.config, 'pimlo-launcher'), { recursive: true });
  writeFileSync(path.join(account.config, 'pimlo-launcher', 'pimlo-launcher.conf'), `[General]\nport=${port}\n`);

  const t0 = now();
  const child = start(launcher, [], { env: account.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = []; // { text, at }
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    const at = now();
    const parts = (partial + text).split('\n');
    partial = parts.pop();
    for (const p of parts) lines.push({ text: p, at });
  });
  const findLine = (test) => lines.find((l) => test(l.text));
  const alive = () => { if (!running(child)) throw new Error(`launcher ended early: ${child.stderrText()}`); };
  try {
    const mappedAt = await waitFor('the launcher window on screen', () => {
      alive();
      if (!running(desktop.watcher)) throw new Error(`mapwatch ended: ${desktop.watcher.stderrText()}`);
      return desktop.maps.get(child.pid);
    });
    const launchLine = await waitFor('the server launch trace', () => {
      alive();
      return findLine((t) => /launchNodeAsProcess: about to launch process with id=[1-9]\d*$/.test(t));
    });
    const serverPid = Number(launchLine.text.match(/id=(\d+)$/)[1]);
    await waitFor('the server to listen', async () => { alive(); return portAnswers(port); }, WAIT_MS, 5);
    const listeningAt = now();
    await sleep(Math.max(0, mappedAt + 2000 - now(), 300));
    const rssKb = statusKb(child.pid, 'VmRSS');
    const serverRssKb = statusKb(serverPid, 'VmRSS');

    // Quit: the server gone (exited, a zombie until the launcher reaps it) is polled each ms.
    let serverGoneAt = null;
    const poll = setInterval(() => { if (serverGoneAt === null && !isAlive(serverPid)) serverGoneAt = now(); }, 1);
    const postedAt = now();
    const answer = await postQuit(port);
    const quitLine = await waitFor('the quit line', () => findLine((t) => t.includes(QUIT_LINE)));
    const exit = await Promise.race([child.exited, sleep(WAIT_MS).then(() => null)]);
    clearInterval(poll);
    if (!exit) throw new Error('launcher still running after the quit line');
    if (serverGoneAt === null && !isAlive(serverPid)) serverGoneAt = exit.at;
    const firstLine = lines[0];
    return {
      startupMs: mappedAt - t0,
      firstTraceMs: firstLine ? firstLine.at - t0 : null,
      launchMs: launchLine.at - t0,
      listeningMs: listeningAt - t0,
      rssKb,
      serverRssKb,
      quitStatus: answer.status,
      postToLineMs: quitLine.at - postedAt,
      lineToExitMs: exit.at - quitLine.at,
      lineToServerGoneMs: serverGoneAt - quitLine.at,
      serverGoneToExitMs: exit.at - serverGoneAt,
      exitCode: exit.code,
    };
  } finally {
    await stop(child);
    await sweep(account.home);
    rmSync(account.dir, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------------------
// xterm showing the flood

async function xtermRun(desktop, saveLines, index) {
  const endFile = path.join(root, `xterm-end-${index}`);
  const timeFile = path.join(root, `xterm-time-${index}`);
  const args = ['-v', '-o', timeFile, '/usr/bin/xterm', ...(saveLines ? ['-sl', String(saveLines)] : []),
    '-e', process.execPath, floodJs, String(bytes), endFile];
  const t0 = now();
  const child = start('/usr/bin/time', args, { env: desktop.env });
  // xterm's own peak, read while it runs (time -v gives the largest of xterm and node).
  let xtermPid = null;
  let hwmKb = null;
  const poll = setInterval(() => {
    if (xtermPid === null) {
      try {
        const kids = readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim();
        if (kids) xtermPid = Number(kids.split(' ')[0]);
      } catch { /* not yet */ }
    }
    if (xtermPid !== null) hwmKb = statusKb(xtermPid, 'VmHWM') ?? hwmKb;
  }, 10);
  const exit = await Promise.race([child.exited, sleep(600_000).then(() => null)]);
  clearInterval(poll);
  if (!exit) {
    await stop(child);
    throw new Error('xterm still running after 600 s');
  }
  if (exit.code !== 0) throw new Error(`xterm ended with ${exit.code ?? exit.signal}: ${child.stderrText()}`);
  const timeText = readFileSync(timeFile, 'utf8');
  const maxRssKb = Number(timeText.match(/Maximum resident set size \(kbytes\): (\d+)/)?.[1]);
  // The last byte left the writer (epoch ms) against xterm's exit.
  const lastByteEpoch = Number(readFileSync(endFile, 'utf8'));
  const exitEpoch = performance.timeOrigin + performance.now() - (now() - exit.at);
  rmSync(endFile, { force: true });
  rmSync(timeFile, { force: true });
  return { totalMs: exit.at - t0, lastByteToExitMs: exitEpoch - lastByteEpoch, hwmKb, maxRssKb };
}

// ---------------------------------------------------------------------------------------

const fmtMs = (v) => (v >= 100 ? `${v.toFixed(0)} ms` : `${v.toFixed(1)} ms`);
const fmtMB = (kb) => `${(kb / 1024).toFixed(1)} MB`;

async function main() {
  const table = readFileSync(tableFile, 'utf8').split('\n').filter((l) => l.length > 0);
  const base = table.filter((l) => l.startsWith('|'));
  let floodTotalMs = null;
  try {
    floodTotalMs = Number(readFileSync(figuresFile, 'utf8').match(/flood_total_ms ([\d.]+)/)[1]);
  } catch { /* reported below */ }
  const rows = [];
  const failed = (figure, err) => {
    log(`desktop bench: ${figure}: ${err.message}`);
    rows.push(`| ${figure} | not measured: ${err.message.split('\n')[0]} | - | - | - |`);
  };

  const desktop = await startDesktop();
  const mb = (bytes / 1e6).toFixed(0);

  // xterm, both scrollbacks, alternating.
  if (!process.env.BENCH_SKIP_XTERM) try {
    const all = [];
    const dflt = [];
    for (let i = 0; i < runs; ++i) {
      const a = await xtermRun(desktop, xtermAllLines, `all-${i}`);
      log(`xterm -sl ${xtermAllLines} run ${i + 1}: ${a.totalMs.toFixed(0)} ms, last byte to exit ${a.lastByteToExitMs.toFixed(0)} ms, xterm VmHWM ${fmtMB(a.hwmKb)}, time -v max RSS ${fmtMB(a.maxRssKb)}`);
      all.push(a);
      const d = await xtermRun(desktop, null, `default-${i}`);
      log(`xterm default scrollback run ${i + 1}: ${d.totalMs.toFixed(0)} ms, last byte to exit ${d.lastByteToExitMs.toFixed(0)} ms, xterm VmHWM ${fmtMB(d.hwmKb)}, time -v max RSS ${fmtMB(d.maxRssKb)}`);
      dflt.push(d);
    }
    const allMs = median(all.map((r) => r.totalMs));
    const defaultMs = median(dflt.map((r) => r.totalMs));
    if (floodTotalMs) {
      rows.push(`| ${mb} MB flood, start to all shown: launcher path vs xterm keeping all lines (-sl ${xtermAllLines}) | ${fmtMs(floodTotalMs)} | ${fmtMs(allMs)} | ${(allMs / floodTotalMs).toFixed(1)}x faster | >= 10x |`);
      rows.push(`| anchor: xterm, default scrollback (1024 lines), same flood | ${fmtMs(defaultMs)} | launcher ${fmtMs(floodTotalMs)} | ${(defaultMs / floodTotalMs).toFixed(1)}x | - |`);
    } else {
      rows.push(`| ${mb} MB flood, start to all shown: xterm keeping all lines (-sl ${xtermAllLines}) | ${fmtMs(allMs)} | launcher: not measured | - | >= 10x |`);
      rows.push(`| anchor: xterm, default scrollback (1024 lines), same flood | ${fmtMs(defaultMs)} | - | - | - |`);
    }
    rows.push(`| anchor: xterm last byte written to exit, all lines / default scrollback | ${fmtMs(median(all.map((r) => r.lastByteToExitMs)))} | ${fmtMs(median(dflt.map((r) => r.lastByteToExitMs)))} | - | - |`);
    rows.push(`| anchor: xterm peak memory (its own VmHWM), all lines / default scrollback | ${fmtMB(median(all.map((r) => r.hwmKb)))} | ${fmtMB(median(dflt.map((r) => r.hwmKb)))} | - | - |`);
    rows.push(`| anchor: same, time -v maximum resident set size (largest of xterm and node) | ${fmtMB(median(all.map((r) => r.maxRssKb)))} | ${fmtMB(median(dflt.map((r) => r.maxRssKb)))} | - | - |`);
  } catch (err) {
    failed('xterm showing the flood', err);
  }

  // Start-up, idle memory, quit: launcher and minimal window alternate.
  const launcherRuns = [];
  const minimalRuns = [];
  try {
    for (let i = 0; i < startupRuns; ++i) {
      const m = await minimalRun(desktop, i);
      log(`minimal window run ${i + 1}: window on screen ${fmtMs(m.startupMs)}, VmRSS ${fmtMB(m.rssKb)}`);
      minimalRuns.push(m);
      const l = await launcherRun(desktop, i);
      log(`launcher run ${i + 1}: window on screen ${fmtMs(l.startupMs)} (first trace ${fmtMs(l.firstTraceMs)}, server launched ${fmtMs(l.launchMs)}, listening ${fmtMs(l.listeningMs)}), `
        + `VmRSS ${fmtMB(l.rssKb)} (server ${fmtMB(l.serverRssKb)}), quit: HTTP ${l.quitStatus}, POST to line ${fmtMs(l.postToLineMs)}, `
        + `line to server gone ${fmtMs(l.lineToServerGoneMs)}, server gone to launcher exit ${fmtMs(l.serverGoneToExitMs)}, line to exit ${fmtMs(l.lineToExitMs)}, exit code ${l.exitCode}`);
      launcherRuns.push(l);
    }
  } catch (err) {
    failed('start-up, idle memory and quit', err);
  }
  if (launcherRuns.length >= 3 && minimalRuns.length >= 3) {
    const ls = median(launcherRuns.map((r) => r.startupMs));
    const ms = median(minimalRuns.map((r) => r.startupMs));
    const lr = median(launcherRuns.map((r) => r.rssKb));
    const mr = median(minimalRuns.map((r) => r.rssKb));
    rows.push(`| start-up, process start to window on screen (mapped in its frame): launcher vs minimal Qt window | ${fmtMs(ls)} | ${fmtMs(ms)} | ${(ls / ms).toFixed(2)}x | <= 1.5x |`);
    rows.push(`| of which: process start to the launcher's first trace line | ${fmtMs(median(launcherRuns.map((r) => r.firstTraceMs)))} | - | - | - |`);
    rows.push(`| idle memory, VmRSS ~2 s after the window (launcher's own process, server running) vs minimal window | ${fmtMB(lr)} | ${fmtMB(mr)} | +${((lr - mr) / 1024).toFixed(1)} MB | <= +10 MB |`);
    rows.push(`| anchor: the server's own VmRSS (a process of its own, not counted above) | ${fmtMB(median(launcherRuns.map((r) => r.serverRssKb)))} | - | - | - |`);
    rows.push(`| quit line seen on the launcher's stdout to launcher exited | ${fmtMs(median(launcherRuns.map((r) => r.lineToExitMs)))} | - | - | <= 100 ms |`);
    rows.push(`| of which: quit line to server gone (its own exit) / server gone to launcher exited | ${fmtMs(median(launcherRuns.map((r) => r.lineToServerGoneMs)))} | ${fmtMs(median(launcherRuns.map((r) => r.serverGoneToExitMs)))} | - | - |`);
    rows.push(`| anchor: POST /quit sent to quit line seen | ${fmtMs(median(launcherRuns.map((r) => r.postToLineMs)))} | - | - | - |`);
  }

  await cleanup();
  process.stdout.write(`${[...base, ...rows].join('\n')}\n`);
  // Ends now: time-out timers of the races above would keep the event loop alive.
  process.stdout.write(`(medians of ${runs} runs, start-up/idle memory/quit rows of ${startupRuns}; output path rows on the offscreen platform; xterm, start-up, memory and quit rows under Xvfb 1280x800x24 + openbox, private session bus)\n`,
    () => process.exit(0));
}

main().catch(async (err) => {
  log(`desktop bench: ${err.stack ?? err.message}`);
  await cleanup();
  process.exit(1);
});
