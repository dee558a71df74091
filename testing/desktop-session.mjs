// A private desktop session, shared by the end-to-end tests (tests/e2e/harness.mjs) and the
// benchmarks (bench/*.mjs), so it lies outside both: Xvfb on a display it picks itself, a session bus of
// its own, openbox, optionally the accessibility bus; or, instead of Xvfb and openbox, a
// headless Wayland compositor (weston or sway); and the process helpers that start, watch and
// end what runs there. Whatever a run starts ends with it: politely at close(), and
// on the way out if this process is stopped from outside first.

import { spawn, execFile } from 'node:child_process';
import { promises as fsp, readFileSync, existsSync, readdirSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import http from 'node:http';
import path from 'node:path';
import { waylandGlobals } from './wayland-client.mjs';

// Long enough for a loaded CI machine, short enough that a hang fails the test
// rather than the whole run.
export const WAIT_MS = 20_000;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// CLOCK_MONOTONIC in ms, the clock of process.hrtime: the benchmark's map watcher reports on it.
export const now = () => Number(process.hrtime.bigint()) / 1e6;

// `promise`, or `fallback` once `ms` have passed; the timer never outlives the race,
// so a finished test does not keep node waiting.
export async function within(promise, ms, fallback = null) {
  let timer;
  const expiry = new Promise((resolve) => { timer = setTimeout(() => resolve(fallback), ms); });
  try {
    return await Promise.race([promise, expiry]);
  } finally {
    clearTimeout(timer);
  }
}

// Polls `probe` until it returns something truthy; the failure names what was awaited.
// A probe that throws is tried again until the time is up (a window or a port not there
// yet), unless `failFast`: then its error ends the wait at once.
export async function waitFor(what, probe, timeoutMs = WAIT_MS, intervalMs = 50, { failFast = false } = {}) {
  const deadline = now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (err) {
      if (failFast) throw err;
      lastError = err;
    }
    if (now() >= deadline) {
      const detail = lastError ? ` (last error: ${lastError.message})` : '';
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${detail}`);
    }
    await sleep(intervalMs);
  }
}

// Runs a short helper program; rejects with its stderr when it fails.
export function run(file, args, { env, timeoutMs = 10_000, allowFailure = false } = {}) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env, timeout: timeoutMs, killSignal: 'SIGKILL', maxBuffer: 16 << 20 },
      (err, stdout, stderr) => {
        if (err && !allowFailure) {
          const why = err.killed ? `killed after ${timeoutMs} ms` : `exit ${err.code}`;
          reject(new Error(`${file} ${args.join(' ')} failed (${why}): ${stderr.trim()}`));
          return;
        }
        resolve({ code: err ? err.code : 0, stdout, stderr });
      });
  });
}

// A port that was free a moment ago on the loopback address.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen({ host: '127.0.0.1', port: 0 }, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One plain HTTP request to the server on the loopback address.
export function request(port, method, pathname, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, method, path: pathname, agent: false,
      headers: { Host: `127.0.0.1:${port}`, ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.setTimeout(5000, () => req.destroy(new Error(`${method} ${pathname} timed out`)));
    req.on('error', reject);
    req.end();
  });
}

// The lines of a stream as they come (the last one also without a line feed); `onLine`,
// when given, sees each one as it arrives, for a reader that acts on them or times them.
export function collectLines(stream, onLine = null) {
  const lines = [];
  let partial = '';
  const add = (line) => { lines.push(line); onLine?.(line); };
  stream.setEncoding('utf8');
  stream.on('data', (text) => {
    const parts = (partial + text).split('\n');
    partial = parts.pop();
    for (const line of parts) add(line);
  });
  stream.on('end', () => { if (partial) add(partial); partial = ''; });
  return lines;
}

// ---------------------------------------------------------------------------------------
// Processes

// Fields of /proc/PID/stat after the command name: [state, ppid, pgrp, ...].
export function statFields(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

// A zombie has exited; only its parent has yet to notice.
export function isAlive(pid) {
  const state = statFields(pid)?.[0];
  return state !== undefined && state !== 'Z' && state !== 'X';
}

// A child we spawned that has not exited yet: its pid still names it.
export function running(child) {
  return child.exitCode === null && child.signalCode === null;
}

const pids = () => readdirSync('/proc').filter((e) => /^\d+$/.test(e)).map(Number);

// Live members of process group `pgid`.
export function groupMembers(pgid) {
  return pids().filter((pid) => statFields(pid)?.[2] === String(pgid) && isAlive(pid));
}

// Live processes whose command line mentions all of `needles`.
export function processesMatching(...needles) {
  const found = [];
  for (const pid of pids()) {
    let cmdline;
    try {
      cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' ');
    } catch {
      continue;
    }
    if (needles.every((n) => cmdline.includes(n)) && isAlive(pid)) found.push({ pid, cmdline: cmdline.trim() });
  }
  return found;
}

// Live processes (this one aside) with an environment entry that is `entry` (NAME=value), or
// that `entry` accepts when it is a function: whatever a run's programs left behind, even
// daemons that left their process group.
export function processesWithEnv(entry) {
  const accepts = typeof entry === 'function' ? entry : (e) => e === entry;
  const found = [];
  for (const pid of pids()) {
    if (pid === process.pid) continue;
    try {
      if (readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').some(accepts) && isAlive(pid)) found.push(pid);
    } catch { /* gone, or not ours to read */ }
  }
  return found;
}

// The environment entry of every HOME folder inside `root`.
const homeUnder = (root) => (e) => e.startsWith(`HOME=${root}/`);

// Signals everything in the group that `pid` leads. `leaderIsOurs` says the pid still
// names the process we know (not exited, so not reusable); otherwise only members other
// than the leader's slot are signalled: while they live, no stranger can take that pid.
function signalGroup(pid, signal, leaderIsOurs) {
  const targets = leaderIsOurs ? [-pid] : groupMembers(pid).filter((p) => p !== pid);
  for (const target of targets) {
    try { process.kill(target, signal); } catch { /* already gone */ }
  }
}

async function settle(isDone, ms) {
  const deadline = Date.now() + ms;
  while (!isDone() && Date.now() < deadline) await sleep(25);
}

// Ends a child we spawned as a group leader, with anything left in its group:
// asks politely, then insists.
export async function stopChild(child) {
  if (!child.pid) return;
  const gone = () => !running(child) && groupMembers(child.pid).every((p) => p === child.pid);
  signalGroup(child.pid, 'SIGTERM', running(child));
  await settle(gone, 2000);
  signalGroup(child.pid, 'SIGKILL', running(child));
  await settle(gone, 3000);
}

// Ends a live process we did not spawn but found; its group too when it leads one (the
// launcher starts the server in a group of its own).
export async function stopFound(pid) {
  const leads = () => isAlive(pid) && statFields(pid)?.[2] === String(pid);
  for (const [signal, ms] of [['SIGTERM', 2000], ['SIGKILL', 3000]]) {
    if (!isAlive(pid)) return;
    try { process.kill(leads() ? -pid : pid, signal); } catch { /* already gone */ }
    await settle(() => !isAlive(pid), ms);
  }
}

// Ends, all at once, whatever still runs with an environment entry `entry` (see
// processesWithEnv): a run's HOME finds the server and daemons outside any group we know.
export async function sweepStrays(entry) {
  await Promise.all(processesWithEnv(entry).map((pid) => stopFound(pid)));
}

// ---------------------------------------------------------------------------------------
// Runs: a folder of their own and the children started for it

// Runs not closed yet. If this process is stopped from outside (a runner's time-out,
// Ctrl+C), their close() may never come: what they started is killed on the way out.
const unfinishedRuns = new Set();
process.once('exit', () => {
  for (const r of unfinishedRuns) {
    for (const child of r.children) {
      if (running(child)) {
        try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
      }
    }
    // Strays: the server (its own group), daemons, a browser using a profile in the folder.
    const strays = [...processesWithEnv(homeUnder(r.root)), ...processesMatching(r.root).map((p) => p.pid)];
    for (const pid of strays.filter((p) => p !== process.pid)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    // A killed browser may still be writing its profile for a moment.
    try { rmSync(r.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 }); } catch { /* best effort */ }
  }
});
// A run opened with closeOnSignal is closed politely before the exit: a benchmark's
// Ctrl+C should leave the machine as its own end would.
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
  process.once(signal, () => {
    const closing = [...unfinishedRuns].filter((r) => r.closeOnSignal).map((r) => r.close());
    Promise.allSettled(closing).finally(() => process.exit(128 + number));
  });
}

// A fresh HOME, settings and runtime folder in `dir`, as a first start on a new account on the
// desktop whose environment is `desktopEnv` (fontconfig's system cache is shared, as it is
// there); the desktop's URL opener stands in, so nothing opens a browser. Returns the folders
// and the environment to start a program in.
export function freshAccount(dir, desktopEnv) {
  const a = { dir, home: path.join(dir, 'home'), config: path.join(dir, 'config'), runtime: path.join(dir, 'runtime'), bin: path.join(dir, 'bin') };
  for (const d of [a.home, a.config, a.bin]) mkdirSync(d, { recursive: true });
  mkdirSync(a.runtime, { mode: 0o700 });
  writeFileSync(path.join(a.bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  a.env = { ...desktopEnv, PATH: `${a.bin}:${desktopEnv.PATH}`, HOME: a.home, XDG_CONFIG_HOME: a.config,
    XDG_RUNTIME_DIR: a.runtime, XDG_CACHE_HOME: path.join(a.home, '.cache'), XDG_DATA_HOME: path.join(a.home, '.local', 'share'),
    QT_QPA_PLATFORM: 'xcb' };
  return a;
}

// A run that owns the folder `root` (the HOME folders of what it starts lie inside it).
// start() spawns a child as a group leader, its stderr kept; onCleanup(fn) adds a step to
// close(), which runs them last added first (each child's stop among them), then ends
// anything still running with a HOME inside `root`, then removes the folder.
export function openRun(root, { closeOnSignal = false } = {}) {
  const cleanups = [];
  let closed = null;
  const r = {
    root,
    children: [],
    closeOnSignal,

    // `exited` settles with { code, signal } when it ends; `endedAt` is then the moment, by now().
    start(file, args, options = {}) {
      const child = spawn(file, args, { detached: true, stdio: ['ignore', 'ignore', 'pipe'], ...options });
      if (child.pid) r.children.push(child);
      const stderrChunks = [];
      child.stderr?.on('data', (d) => stderrChunks.push(d));
      child.exited = new Promise((resolve) => {
        child.once('exit', (code, signal) => { child.endedAt = now(); resolve({ code, signal }); });
        child.once('error', (error) => { child.endedAt = now(); resolve({ code: null, signal: null, error }); });
      });
      child.exited.then((status) => { child.status = status; });
      child.stderrText = () => Buffer.concat(stderrChunks).toString('utf8');
      cleanups.push(() => stopChild(child));
      return child;
    },

    onCleanup(fn) {
      cleanups.push(fn);
    },

    close() {
      closed ??= (async () => {
        const steps = [...cleanups.reverse(), () => sweepStrays(homeUnder(root)),
          () => fsp.rm(root, { recursive: true, force: true })];
        for (const step of steps) {
          try { await step(); } catch (err) { console.error(`cleanup: ${err.message}`); }
        }
        unfinishedRuns.delete(r);
      })();
      return closed;
    },
  };
  unfinishedRuns.add(r);
  return r;
}

// ---------------------------------------------------------------------------------------
// The desktop

// The accessibility bus of a desktop session, on our private session bus: the bus launcher
// owns org.a11y.Bus there and starts the accessibility bus (and through it the registry).
const AT_SPI_BUS_LAUNCHER = '/usr/libexec/at-spi-bus-launcher';

async function startAccessibilityBus(r, env) {
  for (const tool of [AT_SPI_BUS_LAUNCHER, '/usr/libexec/at-spi2-registryd', '/usr/bin/dbus-send']) {
    if (!existsSync(tool)) throw new Error(`${tool} is missing: install at-spi2-core and dbus`);
  }
  const launcher = r.start(AT_SPI_BUS_LAUNCHER, ['--launch-immediately', '--a11y=1'], { env });
  await waitFor('the accessibility bus to be announced on the session bus', async () => {
    if (!isAlive(launcher.pid)) throw new Error(`at-spi-bus-launcher ended: ${launcher.stderrText()}`);
    const { code, stdout } = await run('/usr/bin/dbus-send', ['--session', '--print-reply', '--dest=org.a11y.Bus',
      '/org/a11y/bus', 'org.a11y.Bus.GetAddress'], { env, allowFailure: true });
    return code === 0 && /string "unix:/.test(stdout);
  });
}

// A session bus of our own: without one, Qt's D-Bus use autolaunches a bus daemon
// that outlives the run. Returns its address.
async function startSessionBus(r, { home, runtime }) {
  const busAddress = `unix:path=${runtime}/bus`;
  const bus = r.start('/usr/bin/dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${busAddress}`],
    { env: { PATH: '/usr/bin:/bin', HOME: home, XDG_RUNTIME_DIR: runtime } });
  await waitFor('the session bus to listen', () => {
    if (!isAlive(bus.pid)) throw new Error(`dbus-daemon ended: ${bus.stderrText()}`);
    return existsSync(`${runtime}/bus`);
  });
  return busAddress;
}

// Starts, in run `r`, Xvfb on a display it picks itself, a session bus and openbox on the
// display; `home` and `runtime` (mode 0700) must exist. `config`, when given, is the
// session's XDG_CONFIG_HOME; `accessibility` adds the AT-SPI bus and turns Qt's bridge on.
// Returns the display and the environment of a program on that desktop.
export async function startDesktop(r, { home, runtime, config = null, accessibility = false }) {
  for (const tool of ['/usr/bin/Xvfb', '/usr/bin/openbox', '/usr/bin/dbus-daemon', '/usr/bin/xprop']) {
    if (!existsSync(tool)) throw new Error(`${tool} is missing: install xvfb, openbox, dbus and x11-utils`);
  }
  const xvfb = r.start('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const displayNumber = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display within ${WAIT_MS} ms: ${xvfb.stderrText()}`)), WAIT_MS);
    xvfb.stdio[3].on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) { clearTimeout(timer); resolve(text.trim()); }
    });
    xvfb.exited.then(({ code, signal, error }) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended before it was ready (${error?.message ?? code ?? signal}): ${xvfb.stderrText()}`));
    });
  });
  xvfb.stdio[3].destroy();

  const busAddress = await startSessionBus(r, { home, runtime });

  const env = {
    PATH: '/usr/local/bin:/usr/bin:/bin',
    HOME: home,
    DISPLAY: `:${displayNumber}`,
    DBUS_SESSION_BUS_ADDRESS: busAddress,
    XDG_RUNTIME_DIR: runtime,
    ...(config ? { XDG_CONFIG_HOME: config } : {}),
    LANG: 'C.UTF-8',
  };
  if (accessibility) {
    await startAccessibilityBus(r, env);
    // Qt's bridge registers with the accessibility bus whether or not a screen reader runs.
    env.QT_LINUX_ACCESSIBILITY_ALWAYS_ON = '1';
  }
  // openbox now and then ends at once with status 1 and says nothing, most often on a loaded
  // machine; a second start on the same display then works.
  for (let attempt = 1; ; attempt++) {
    const openbox = r.start('/usr/bin/openbox', ['--sm-disable'], { env });
    try {
      // openbox announces itself on the root window once it manages the screen.
      await waitFor('openbox to manage the display', async () => {
        if (!isAlive(openbox.pid)) throw new Error(`openbox ended (${JSON.stringify(openbox.status)}): ${openbox.stderrText()}`);
        const { code, stdout } = await run('/usr/bin/xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env, allowFailure: true });
        return code === 0 && /window id #/.test(stdout);
      });
      break;
    } catch (error) {
      if (attempt >= 3 || isAlive(openbox.pid)) throw error;
    }
  }
  return { display: env.DISPLAY, env, busAddress };
}

// ---------------------------------------------------------------------------------------
// A Wayland desktop: a headless compositor instead of Xvfb and openbox, no X display at all

const WESTON = '/usr/bin/weston';
const SWAY = '/usr/bin/sway';
const SETPRIV = '/usr/bin/setpriv';
// sway refuses to start as root (it could take root back after dropping it): then it runs as
// nobody, in a folder of its own.
const NOBODY = 65534;

async function waitForCompositor(compositor, socket, what) {
  await waitFor(`${what} to offer xdg_wm_base on ${socket}`, async () => {
    if (!isAlive(compositor.pid)) throw new Error(`${what} ended (${JSON.stringify(compositor.status)}): ${compositor.stderrText()}`);
    if (!existsSync(socket)) return false;
    return (await waylandGlobals({ WAYLAND_DISPLAY: socket })).includes('xdg_wm_base');
  });
}

// weston, the reference compositor, on its headless backend: no seat (no keyboard, no pointer,
// so no selection either) and no xdg-activation.
async function startWeston(r, { home, runtime, config }) {
  if (!existsSync(WESTON)) throw new Error(`${WESTON} is missing: install weston`);
  const name = 'wayland-e2e';
  const weston = r.start(WESTON, ['--backend=headless-backend.so', `--socket=${name}`, '--width=1280', '--height=800',
    '--idle-time=0', '--no-config'],
  { env: { PATH: '/usr/bin:/bin', HOME: home, XDG_RUNTIME_DIR: runtime, ...(config ? { XDG_CONFIG_HOME: config } : {}) } });
  const socket = path.join(runtime, name);
  await waitForCompositor(weston, socket, 'weston');
  return { name: 'weston', socket, env: { WAYLAND_DISPLAY: name } };
}

// sway on wlroots' headless backend: a seat that virtual keyboards (wtype) join, the
// data-control selection that wl-paste reads, xdg-activation, and an IPC socket for swaymsg.
async function startSway(r) {
  if (!existsSync(SWAY)) throw new Error(`${SWAY} is missing: install sway`);
  const asRoot = process.getuid?.() === 0;
  const own = path.join(r.root, 'sway');
  await fsp.mkdir(own, { mode: 0o700 });
  const config = path.join(own, 'config');
  await fsp.writeFile(config, [
    'output HEADLESS-1 resolution 1280x800',
    // A window that shows a valid activation token takes the focus, as on a desktop that honours
    // the protocol; without a token, none does.
    'focus_on_window_activation focus',
    'xwayland disable',
    '',
  ].join('\n'));
  if (asRoot) {
    await fsp.chown(config, NOBODY, NOBODY);
    await fsp.chown(own, NOBODY, NOBODY);
    // nobody must pass through the run's folder to reach its own; the other folders stay closed.
    await fsp.chmod(r.root, 0o711);
  }
  const command = asRoot
    ? [SETPRIV, [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', SWAY, '-c', config]]
    : [SWAY, ['-c', config]];
  const sway = r.start(...command, {
    env: {
      PATH: '/usr/bin:/bin', HOME: own, XDG_RUNTIME_DIR: own,
      WLR_BACKENDS: 'headless', WLR_LIBINPUT_NO_DEVICES: '1', WLR_RENDERER: 'pixman',
    },
  });
  // sway names its sockets itself, in its runtime folder.
  const named = (pattern) => () => {
    if (!isAlive(sway.pid)) throw new Error(`sway ended (${JSON.stringify(sway.status)}): ${sway.stderrText()}`);
    const found = readdirSync(own).find((n) => pattern.test(n));
    return found && path.join(own, found);
  };
  const socket = await waitFor('sway\'s Wayland socket', named(/^wayland-\d+$/));
  await waitForCompositor(sway, socket, 'sway');
  const ipc = await waitFor('sway\'s IPC socket', named(/^sway-ipc\..*\.sock$/));
  // A client reaches a socket outside its own runtime folder by its absolute path.
  return { name: 'sway', socket, env: { WAYLAND_DISPLAY: socket, SWAYSOCK: ipc } };
}

// Starts, in run `r`, a headless Wayland compositor (`compositor`: 'weston' or 'sway'), a
// session bus and, with `accessibility`, the AT-SPI bus; `home` and `runtime` (mode 0700) must
// exist. Returns the compositor ({ name, socket, env }) and the environment of a Qt program on
// that desktop: WAYLAND_DISPLAY and QT_QPA_PLATFORM=wayland, and no DISPLAY.
export async function startWaylandDesktop(r, { home, runtime, config = null, accessibility = false, compositor = 'weston' }) {
  if (!existsSync('/usr/bin/dbus-daemon')) throw new Error('/usr/bin/dbus-daemon is missing: install dbus');
  const starters = { weston: () => startWeston(r, { home, runtime, config }), sway: () => startSway(r) };
  if (!starters[compositor]) throw new Error(`no compositor named ${compositor}`);
  const started = await starters[compositor]();
  const busAddress = await startSessionBus(r, { home, runtime });
  const env = {
    PATH: '/usr/local/bin:/usr/bin:/bin',
    HOME: home,
    ...started.env,
    DBUS_SESSION_BUS_ADDRESS: busAddress,
    XDG_RUNTIME_DIR: runtime,
    XDG_SESSION_TYPE: 'wayland',
    ...(config ? { XDG_CONFIG_HOME: config } : {}),
    LANG: 'C.UTF-8',
    QT_QPA_PLATFORM: 'wayland',
  };
  if (accessibility) {
    await startAccessibilityBus(r, env);
    env.QT_LINUX_ACCESSIBILITY_ALWAYS_ON = '1';
  }
  return { compositor: started, env, busAddress };
}
