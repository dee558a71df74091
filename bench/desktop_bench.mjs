// The desktop figures, on a private X display (Xvfb + openbox) and a private session bus:
//  - xterm showing the same flood as the output path (default scrollback, and keeping every line),
//  - process start to window on screen, and idle memory, of the real launcher against a minimal
//    Qt Widgets window,
//  - the server's quit line to the launcher gone.
// Prints the output path's table (read from a file) with these rows added.
//
// node desktop_bench.mjs LAUNCHER MINIMAL_WINDOW MAPWATCH FLOOD_JS BYTES TABLE_FILE FIGURES_FILE
// DESKTOP_JSON=FILE: the start-up, idle memory and quit rows alone, as JSON into FILE
// ([{ id, figure, value, goal, load }], for bench/run.sh's headline table); no xterm, and
// TABLE_FILE and FIGURES_FILE are not read. DESKTOP_COMPARE=LAUNCHER there: a second build (an
// installed or staged one) started in the same rounds, with rows of its own.

import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {
  WAIT_MS, sleep, now, within, waitFor, freePort, request, collectLines, isAlive, running, stopChild,
  sweepStrays, openRun, startDesktop, freshAccount,
} from '../testing/desktop-session.mjs';

const [launcher, minimalWindow, mapwatchBinary, floodJs, bytesText, tableFile, figuresFile] = process.argv.slice(2);
const bytes = Number(bytesText);
const runs = Math.max(3, Number(process.env.BENCH_RUNS || 3));
// Start-ups are short and noisier (tens of ms): more of them, alternating the two programs.
const startupRuns = Math.max(runs, Number(process.env.BENCH_STARTUP_RUNS || 7));
const xtermAllLines = 1_100_000;
const QUIT_LINE = '**PIMLO QUIT BY USER**';

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const log = (text) => process.stderr.write(`${text}\n`);

// Timed waits poll tightly, and a probe's error (a program that ended) fails the figure at once.
const waitUntil = (what, probe, timeoutMs = WAIT_MS, intervalMs = 2) =>
  waitFor(what, probe, timeoutMs, intervalMs, { failFast: true });

// Every child leads a group of its own; at the end (a signal too), all of them, and anything
// that still runs with one of the HOME folders in this run's folder, end.
const root = mkdtempSync(path.join(os.tmpdir(), 'pimlo-desktop-bench-'));
const desktopRun = openRun(root, { closeOnSignal: true });
const start = (file, args, options) => desktopRun.start(file, args, options);

function statusKb(pid, key) {
  try {
    const match = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
    return match ? Number(match[1]) : null;
  } catch {
    return null;
  }
}

// Ends a child and whatever it left with its HOME, and removes its account's folder.
async function endAccount(child, account) {
  await stopChild(child);
  await sweepStrays(`HOME=${account.home}`);
  rmSync(account.dir, { recursive: true, force: true });
}

// ---------------------------------------------------------------------------------------
// The desktop

async function startBenchDesktop() {
  const runtime = path.join(root, 'desktop-runtime');
  mkdirSync(runtime, { mode: 0o700 });
  const home = path.join(root, 'desktop-home');
  mkdirSync(home);
  const { env } = await startDesktop(desktopRun, { home, runtime });

  // Every window that becomes viewable, by process id, on the monotonic clock.
  const maps = new Map();
  const watcher = start(mapwatchBinary, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let ready = false;
  collectLines(watcher.stdout, (line) => {
    if (line === 'ready') ready = true;
    const m = line.match(/^map (\d+) (\d+) (\d+)$/);
    if (m) maps.set(Number(m[1]), Number(BigInt(m[3])) / 1e6);
  });
  await waitUntil('the map watcher', () => {
    if (!running(watcher)) throw new Error(`mapwatch ended: ${watcher.stderrText()}`);
    return ready;
  });
  return { env, maps, watcher };
}

// ---------------------------------------------------------------------------------------
// Start-up, idle memory and quit

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// A fresh HOME, settings and runtime folder per start, as a first start on a new account.
const newAccount = (desktop, name) => freshAccount(path.join(root, name), desktop.env);

async function minimalRun(desktop, index) {
  const account = newAccount(desktop, `minimal-${index}`);
  const t0 = now();
  const child = start(minimalWindow, [], { env: account.env });
  try {
    const mappedAt = await waitUntil('the minimal window on screen', () => {
      if (!running(child)) throw new Error(`minimal window ended: ${child.stderrText()}`);
      return desktop.maps.get(child.pid);
    });
    await sleep(Math.max(0, mappedAt + 2000 - now()));
    return { startupMs: mappedAt - t0, rssKb: statusKb(child.pid, 'VmRSS') };
  } finally {
    await endAccount(child, account);
  }
}

async function launcherRun(desktop, index, binary = launcher) {
  const account = newAccount(desktop, `launcher-${index}`);
  const port = await freePort();
  mkdirSync(path.join(account.config, 'pimlo-launcher'), { recursive: true });
  writeFileSync(path.join(account.config, 'pimlo-launcher', 'pimlo-launcher.conf'), `[General]\nport=${port}\n`);

  const t0 = now();
  const child = start(binary, [], { env: account.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = []; // { text, at }
  collectLines(child.stdout, (text) => lines.push({ text, at: now() }));
  const findLine = (test) => lines.find((l) => test(l.text));
  const alive = () => { if (!running(child)) throw new Error(`launcher ended early: ${child.stderrText()}`); };
  try {
    const mappedAt = await waitUntil('the launcher window on screen', () => {
      alive();
      if (!running(desktop.watcher)) throw new Error(`mapwatch ended: ${desktop.watcher.stderrText()}`);
      return desktop.maps.get(child.pid);
    });
    const launchLine = await waitUntil('the server launch trace', () => {
      alive();
      return findLine((t) => /launchNodeAsProcess: about to launch process with id=[1-9]\d*$/.test(t));
    });
    const serverPid = Number(launchLine.text.match(/id=(\d+)$/)[1]);
    await waitUntil('the server to listen', async () => { alive(); return portAnswers(port); }, WAIT_MS, 5);
    const listeningAt = now();
    await sleep(Math.max(0, mappedAt + 2000 - now(), 300));
    const rssKb = statusKb(child.pid, 'VmRSS');
    const serverRssKb = statusKb(serverPid, 'VmRSS');

    // Quit: the moments the server and the launcher exit, from their pidfds (exitwatch.py);
    // where it cannot run, the server's /proc state polled each ms and the launcher's exit event.
    const ends = new Map();
    const exitWatch = start('/usr/bin/python3', [path.join(path.dirname(floodJs), 'exitwatch.py'), String(serverPid), String(child.pid)],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let exitWatchReady = false;
    collectLines(exitWatch.stdout, (line) => {
      if (line === 'ready') exitWatchReady = true;
      const m = line.match(/^(\d+) (\d+)$/);
      if (m) ends.set(Number(m[1]), Number(BigInt(m[2])) / 1e6);
    });
    await waitFor('the exit watcher', () => exitWatchReady || !running(exitWatch), 5000, 2).catch(() => {});
    let serverGoneAt = null;
    const poll = setInterval(() => { if (serverGoneAt === null && !isAlive(serverPid)) serverGoneAt = now(); }, 1);
    const postedAt = now();
    const answer = await request(port, 'POST', '/quit', { 'X-Pimlo-Quit': '1', 'Content-Length': 0 });
    const quitLine = await waitUntil('the quit line', () => findLine((t) => t.includes(QUIT_LINE)));
    const exit = await within(child.exited, WAIT_MS);
    clearInterval(poll);
    if (!exit) throw new Error('launcher still running after the quit line');
    await waitFor('the exit watcher\'s report', () => ends.has(child.pid) || !running(exitWatch), 2000, 2).catch(() => {});
    const exitedAt = ends.get(child.pid) ?? child.endedAt;
    if (ends.has(serverPid)) serverGoneAt = ends.get(serverPid);
    if (serverGoneAt === null && !isAlive(serverPid)) serverGoneAt = exitedAt;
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
      lineToExitMs: exitedAt - quitLine.at,
      lineToServerGoneMs: serverGoneAt - quitLine.at,
      serverGoneToExitMs: exitedAt - serverGoneAt,
      exitCode: exit.code,
    };
  } finally {
    await endAccount(child, account);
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
  const exit = await within(child.exited, 600_000);
  clearInterval(poll);
  if (!exit) {
    await stopChild(child);
    throw new Error('xterm still running after 600 s');
  }
  if (exit.code !== 0) throw new Error(`xterm ended with ${exit.code ?? exit.signal}: ${child.stderrText()}`);
  const timeText = readFileSync(timeFile, 'utf8');
  const maxRssKb = Number(timeText.match(/Maximum resident set size \(kbytes\): (\d+)/)?.[1]);
  // The last byte left the writer (epoch ms) against xterm's exit.
  const lastByteEpoch = Number(readFileSync(endFile, 'utf8'));
  const exitEpoch = performance.timeOrigin + performance.now() - (now() - child.endedAt);
  rmSync(endFile, { force: true });
  rmSync(timeFile, { force: true });
  return { totalMs: child.endedAt - t0, lastByteToExitMs: exitEpoch - lastByteEpoch, hwmKb, maxRssKb };
}

// ---------------------------------------------------------------------------------------

const fmtMs = (v) => (v >= 100 ? `${v.toFixed(0)} ms` : `${v.toFixed(1)} ms`);
const fmtMB = (kb) => `${(kb / 1024).toFixed(1)} MB`;

const loadAverage = () => Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);

async function jsonMain(file) {
  const desktop = await startBenchDesktop();
  // DESKTOP_COMPARE=LAUNCHER: a second build's starts in the same rounds, with rows of its own.
  const builds = [{ id: '', label: '', binary: launcher }];
  if (process.env.DESKTOP_COMPARE) builds.push({ id: 'compare-', label: 'compared build: ', binary: process.env.DESKTOP_COMPARE });
  const programs = ['minimal', ...builds.keys()];
  const minimalRuns = [];
  const buildRuns = builds.map(() => []);
  const loads = [];
  for (let i = 0; i < startupRuns; ++i) {
    // The order turned each round, so that none always follows another.
    const order = programs.map((_, k) => programs[(k + i) % programs.length]);
    for (const which of order) {
      loads.push(loadAverage());
      const name = which === 'minimal' ? 'minimal' : `${builds[which].label}launcher`;
      try {
        const v = which === 'minimal' ? await minimalRun(desktop, i) : await launcherRun(desktop, `${builds[which].id}${i}`, builds[which].binary);
        if (which === 'minimal') minimalRuns[i] = v;
        else buildRuns[which][i] = v;
        log(`start-up pair ${i + 1}: ${name}: ${JSON.stringify(v, (k, x) => (typeof x === 'number' ? Number(x.toFixed(2)) : x))}`);
      } catch (err) {
        log(`start-up pair ${i + 1}: ${name}: failed: ${err.message}`);
      }
    }
  }
  await desktopRun.close();
  const rows = [];
  const load = median(loads);
  const span = (values, digits, unit = '') => `${Math.min(...values).toFixed(digits)}-${Math.max(...values).toFixed(digits)}${unit}`;
  builds.forEach((build, b) => {
    const launcherRuns = buildRuns[b];
    // Ratios and differences per pair, then their median; the times beside them are medians.
    const pairs = [...launcherRuns.keys()].filter((i) => launcherRuns[i] && minimalRuns[i]);
    if (!pairs.length) return;
    const l = (key) => median(launcherRuns.filter(Boolean).map((r) => r[key]));
    const m = (key) => median(minimalRuns.filter(Boolean).map((r) => r[key]));
    const perPair = (fn) => median(pairs.map((i) => fn(launcherRuns[i], minimalRuns[i])));
    const ratios = pairs.map((i) => launcherRuns[i].startupMs / minimalRuns[i].startupMs);
    const quits = launcherRuns.filter(Boolean).map((r) => r.lineToExitMs);
    rows.push({ id: `${build.id}startup`, figure: `${build.label}start-up, exec to window mapped: launcher vs minimal QMainWindow, per pair (range)`,
      value: `${perPair((a, c) => a.startupMs / c.startupMs).toFixed(2)}x (${span(ratios, 2)}; ${fmtMs(l('startupMs'))} vs ${fmtMs(m('startupMs'))})`,
      goal: '<= 1.1x', load });
    rows.push({ id: `${build.id}idle`, figure: `${build.label}idle resident (VmRSS ~2 s after the window) vs minimal window`,
      value: `+${(perPair((a, c) => a.rssKb - c.rssKb) / 1024).toFixed(1)} MB (${fmtMB(l('rssKb'))} vs ${fmtMB(m('rssKb'))})`, goal: '<= +3 MB', load });
    rows.push({ id: `${build.id}quit`, figure: `${build.label}quit line seen to launcher gone (range; of which: to server gone / server gone to launcher gone)`,
      value: `${fmtMs(l('lineToExitMs'))} (${span(quits, 1, ' ms')}; ${fmtMs(l('lineToServerGoneMs'))} / ${fmtMs(l('serverGoneToExitMs'))})`, goal: '<= 5 ms', load });
  });
  writeFileSync(file, JSON.stringify({ rounds: startupRuns, rows, loads, raw: { minimal: minimalRuns, builds: builds.map((build, b) => ({ binary: build.binary, runs: buildRuns[b] })) } }, null, 1));
  process.exit(0);
}

async function main() {
  if (process.env.DESKTOP_JSON) return jsonMain(process.env.DESKTOP_JSON);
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

  const desktop = await startBenchDesktop();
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

  await desktopRun.close();
  process.stdout.write(`${[...base, ...rows].join('\n')}\n`);
  // Ends now: a handle left open by a figure that failed must not keep node waiting.
  process.stdout.write(`(medians of ${runs} runs, start-up/idle memory/quit rows of ${startupRuns}; output path rows on the offscreen platform; xterm, start-up, memory and quit rows under Xvfb 1280x800x24 + openbox, private session bus)\n`,
    () => process.exit(0));
}

main().catch(async (err) => {
  log(`desktop bench: ${err.stack ?? err.message}`);
  await desktopRun.close();
  process.exit(1);
});
