// Runs the real launcher on a private X display (Xvfb + openbox) with its own
// HOME and settings, and gives tests a way to watch its trace, drive it with
// keys and read what it leaves on the clipboard. Everything started here is
// torn down by the test's t.after, whether the test passed or not.

import { spawn, execFile } from 'node:child_process';
import { promises as fsp, readFileSync, existsSync, readdirSync, realpathSync, rmSync } from 'node:fs';
import net from 'node:net';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// Long enough for a loaded CI machine, short enough that a hang fails the test
// rather than the whole run.
export const WAIT_MS = 20_000;

export const QUIT_LINE = '**PIMLO QUIT BY USER**';
export const WINDOW_TITLE = 'PIMLO Launcher';

export function launcherPath() {
  const fromEnv = process.env.PIMLO_LAUNCHER;
  return fromEnv ? path.resolve(fromEnv) : path.join(repoRoot, 'build', 'stage', 'bin', 'pimlo-launcher');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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
export async function waitFor(what, probe, timeoutMs = WAIT_MS, intervalMs = 50) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (err) {
      lastError = err;
    }
    if (Date.now() >= deadline) {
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

// Where the launcher finds its bundled folder: beside its binary, as in an installed tree.
export function bundledPimloDir() {
  return path.join(path.dirname(path.dirname(realpathSync(launcherPath()))), 'share', 'pimlo-launcher', 'pimlo');
}

// A process's argument vector, or null once it is gone.
export function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
  } catch {
    return null;
  }
}

// A zombie has exited; only its parent has yet to notice.
export function isAlive(pid) {
  const state = statFields(pid)?.[0];
  return state !== undefined && state !== 'Z' && state !== 'X';
}

// Live processes whose command line mentions all of `needles`.
export function processesMatching(...needles) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let cmdline;
    try {
      cmdline = readFileSync(`/proc/${entry}/cmdline`, 'utf8').replace(/\0/g, ' ');
    } catch {
      continue;
    }
    if (needles.every((n) => cmdline.includes(n)) && isAlive(Number(entry))) {
      found.push({ pid: Number(entry), cmdline: cmdline.trim() });
    }
  }
  return found;
}

// Live processes whose environment holds exactly `entry` (NAME=value): whatever a run's
// programs left behind, even daemons that left their process group.
export function processesWithEnv(entry) {
  const found = [];
  for (const e of readdirSync('/proc')) {
    if (!/^\d+$/.test(e) || Number(e) === process.pid) continue;
    try {
      if (readFileSync(`/proc/${e}/environ`, 'utf8').split('\0').includes(entry) && isAlive(Number(e))) found.push(Number(e));
    } catch { /* gone, or not ours to read */ }
  }
  return found;
}

// Fields of /proc/PID/stat after the command name: [state, ppid, pgrp, ...].
function statFields(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

// Live members of process group `pgid`.
function groupMembers(pgid) {
  return readdirSync('/proc').filter((e) => /^\d+$/.test(e)).map(Number)
    .filter((pid) => statFields(pid)?.[2] === String(pgid) && isAlive(pid));
}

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
async function stopChild(child) {
  if (!child.pid) return;
  const leaderIsOurs = () => child.exitCode === null && child.signalCode === null;
  const gone = () => !leaderIsOurs() && groupMembers(child.pid).every((p) => p === child.pid);
  signalGroup(child.pid, 'SIGTERM', leaderIsOurs());
  await settle(gone, 2000);
  signalGroup(child.pid, 'SIGKILL', leaderIsOurs());
  await settle(gone, 3000);
}

// Ends a live process we did not spawn but found by its command line; its group too
// when it leads one (the launcher starts the server in a group of its own).
export async function stopFound(pid) {
  const leads = () => isAlive(pid) && statFields(pid)?.[2] === String(pid);
  for (const [signal, ms] of [['SIGTERM', 2000], ['SIGKILL', 3000]]) {
    if (!isAlive(pid)) return;
    try { process.kill(leads() ? -pid : pid, signal); } catch { /* already gone */ }
    await settle(() => !isAlive(pid), ms);
  }
}

// Runs whose teardown has not finished. If this test process is stopped from outside
// (a runner's time-out, Ctrl+C), t.after never runs: kill what they started on the way out.
const unfinishedRuns = new Set();
process.once('exit', () => {
  for (const run of unfinishedRuns) {
    for (const child of run.children) {
      if (child.exitCode === null && child.signalCode === null) {
        try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
      }
    }
    // Strays: the server (its own group), daemons, a browser using a profile in the folder.
    const strays = [...processesWithEnv(`HOME=${run.home}`), ...processesMatching(run.root).map((p) => p.pid)];
    for (const pid of strays) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    // A killed browser may still be writing its profile for a moment.
    try { rmSync(run.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 }); } catch { /* best effort */ }
  }
});
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
  process.once(signal, () => process.exit(128 + number));
}

// The lines of a stream as they come (the last one also without a line feed).
export function collectLines(stream) {
  const lines = [];
  let partial = '';
  stream.setEncoding('utf8');
  stream.on('data', (text) => {
    const parts = (partial + text).split('\n');
    partial = parts.pop();
    lines.push(...parts);
  });
  stream.on('end', () => { if (partial) lines.push(partial); partial = ''; });
  return lines;
}

// One child process with its output kept; `exited` settles when it ends.
function startChild(owner, file, args, options) {
  const child = spawn(file, args, { detached: true, ...options });
  if (child.pid) owner.children.push(child);
  const stderrChunks = [];
  child.stderr?.on('data', (d) => stderrChunks.push(d));
  child.exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
    child.once('error', (error) => resolve({ code: null, signal: null, error }));
  });
  child.exited.then((status) => { child.status = status; });
  child.stderrText = () => Buffer.concat(stderrChunks).toString('utf8');
  return child;
}

// The accessibility bus of a desktop session, on our private session bus: the bus launcher
// owns org.a11y.Bus there and starts the accessibility bus (and through it the registry).
const AT_SPI_BUS_LAUNCHER = '/usr/libexec/at-spi-bus-launcher';

async function startAccessibilityBus(cleanups, tmp, env) {
  for (const tool of [AT_SPI_BUS_LAUNCHER, '/usr/libexec/at-spi2-registryd', '/usr/bin/dbus-send']) {
    if (!existsSync(tool)) throw new Error(`${tool} is missing: install at-spi2-core and dbus`);
  }
  const launcher = startChild(tmp.run, AT_SPI_BUS_LAUNCHER, ['--launch-immediately', '--a11y=1'],
    { env, stdio: ['ignore', 'ignore', 'pipe'] });
  cleanups.push(() => stopChild(launcher));
  await waitFor('the accessibility bus to be announced on the session bus', async () => {
    if (!isAlive(launcher.pid)) throw new Error(`at-spi-bus-launcher ended: ${launcher.stderrText()}`);
    const { code, stdout } = await run('/usr/bin/dbus-send', ['--session', '--print-reply', '--dest=org.a11y.Bus',
      '/org/a11y/bus', 'org.a11y.Bus.GetAddress'], { env, allowFailure: true });
    return code === 0 && /string "unix:/.test(stdout);
  });
}

// Starts Xvfb on a display it picks itself, a session bus, and openbox on the display.
async function startDesktop(cleanups, tmp, { accessibility = false } = {}) {
  for (const tool of ['/usr/bin/Xvfb', '/usr/bin/openbox', '/usr/bin/dbus-daemon', '/usr/bin/xdotool', '/usr/bin/xclip', '/usr/bin/xprop']) {
    if (!existsSync(tool)) throw new Error(`${tool} is missing: install xvfb, openbox, dbus, xdotool, xclip and x11-utils`);
  }
  const xvfb = startChild(tmp.run, '/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  cleanups.push(() => stopChild(xvfb));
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

  // A session bus of our own: without one, Qt's D-Bus use autolaunches a bus daemon
  // that outlives the test.
  const busAddress = `unix:path=${tmp.runtime}/bus`;
  const bus = startChild(tmp.run, '/usr/bin/dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${busAddress}`],
    { env: { PATH: '/usr/bin:/bin', HOME: tmp.home, XDG_RUNTIME_DIR: tmp.runtime }, stdio: ['ignore', 'ignore', 'pipe'] });
  cleanups.push(() => stopChild(bus));
  await waitFor('the session bus to listen', () => {
    if (!isAlive(bus.pid)) throw new Error(`dbus-daemon ended: ${bus.stderrText()}`);
    return existsSync(`${tmp.runtime}/bus`);
  });

  const env = {
    PATH: '/usr/local/bin:/usr/bin:/bin',
    HOME: tmp.home,
    DISPLAY: `:${displayNumber}`,
    DBUS_SESSION_BUS_ADDRESS: busAddress,
    XDG_RUNTIME_DIR: tmp.runtime,
    XDG_CONFIG_HOME: tmp.config,
    LANG: 'C.UTF-8',
  };
  if (accessibility) {
    await startAccessibilityBus(cleanups, tmp, env);
    // Qt's bridge registers with the accessibility bus whether or not a screen reader runs.
    env.QT_LINUX_ACCESSIBILITY_ALWAYS_ON = '1';
  }
  // openbox now and then ends at once with status 1 and says nothing, most often on a loaded
  // machine; a second start on the same display then works.
  for (let attempt = 1; ; attempt++) {
    const openbox = startChild(tmp.run, '/usr/bin/openbox', ['--sm-disable'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    cleanups.push(() => stopChild(openbox));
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
  return { display: env.DISPLAY, env };
}

// The launcher on a fresh desktop, its settings naming a free port.
// Returns a session; everything it started ends in t.after.
// Options: `accessibility` starts an AT-SPI bus on the private session bus and turns Qt's
// bridge on; `prepare(tmp)` returns the binary to run instead of launcherPath() (for
// instance a copy in a prefix of the test's own under tmp.root).
export async function startLauncher(t, { accessibility = false, prepare } = {}) {
  let binary = launcherPath();
  if (!existsSync(binary)) {
    throw new Error(`launcher not found at ${binary}: build it (target pimlo-launcher) or set PIMLO_LAUNCHER`);
  }

  const cleanups = [];
  const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'pimlo-e2e-'));
  const tmp = {
    root,
    home: path.join(root, 'home'),
    config: path.join(root, 'config'),
    runtime: path.join(root, 'runtime'),
    bin: path.join(root, 'bin'),
    openedUrls: path.join(root, 'opened-urls.txt'),
  };
  tmp.run = { root, home: tmp.home, children: [] };
  unfinishedRuns.add(tmp.run);
  // Runs last: the folders go once nothing uses them any more, after a sweep for
  // anything that still runs with this run's HOME.
  cleanups.push(() => fsp.rm(root, { recursive: true, force: true }));
  cleanups.push(async () => {
    for (const pid of processesWithEnv(`HOME=${tmp.home}`)) await stopFound(pid);
  });
  t.after(async () => {
    for (const cleanup of cleanups.reverse()) {
      try { await cleanup(); } catch (err) { console.error(`cleanup: ${err.message}`); }
    }
    unfinishedRuns.delete(tmp.run);
  });

  for (const dir of [tmp.home, tmp.config, tmp.bin]) await fsp.mkdir(dir, { recursive: true });
  await fsp.mkdir(tmp.runtime, { mode: 0o700 });

  const port = await freePort();
  await fsp.mkdir(path.join(tmp.config, 'pimlo-launcher'), { recursive: true });
  await fsp.writeFile(path.join(tmp.config, 'pimlo-launcher', 'pimlo-launcher.conf'), `[General]\nport=${port}\n`);

  // Stands in for the desktop's URL opener so the test sees exactly what was asked.
  await fsp.writeFile(path.join(tmp.bin, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$*" >> '${tmp.openedUrls}'\n`, { mode: 0o755 });

  if (prepare) binary = await prepare(tmp);

  const desktop = await startDesktop(cleanups, tmp, { accessibility });
  const env = {
    ...desktop.env,
    PATH: `${tmp.bin}:${desktop.env.PATH}`,
    XDG_DATA_HOME: path.join(tmp.home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(tmp.home, '.cache'),
    QT_QPA_PLATFORM: 'xcb',
  };

  // Any server left behind by this run is found by our private HOME in its command line.
  cleanups.push(async () => {
    for (const { pid } of processesMatching('pimlo-server', tmp.home)) await stopFound(pid);
  });

  const child = startChild(tmp.run, binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  cleanups.push(() => stopChild(child));
  let exitStatus = null;
  child.exited.then((status) => { exitStatus = status; });

  const lines = collectLines(child.stdout);

  const session = {
    port,
    env,
    tmp,
    child,
    lines,

    // Runs at teardown before everything started so far is stopped (last added, first run).
    onCleanup(fn) {
      cleanups.push(fn);
    },

    // What a failure message needs to explain itself.
    describe() {
      return `launcher trace:\n  ${lines.join('\n  ')}\nlauncher stderr:\n  ${child.stderrText().trim().split('\n').join('\n  ')}`;
    },

    // First trace line at index >= from that matches; returns { line, index }.
    async waitForLine(predicate, { from = 0, timeoutMs = WAIT_MS, what } = {}) {
      const match = typeof predicate === 'string' ? (l) => l === predicate
        : predicate instanceof RegExp ? (l) => predicate.test(l) : predicate;
      const label = what ?? (typeof predicate === 'function' ? 'a matching trace line' : `trace line ${predicate}`);
      try {
        return await waitFor(label, () => {
          for (let i = from; i < lines.length; i++) if (match(lines[i])) return { line: lines[i], index: i };
          if (exitStatus) throw new Error(`launcher ended (${JSON.stringify(exitStatus)})`);
          return null;
        }, timeoutMs);
      } catch (err) {
        err.message += `\n${session.describe()}`;
        throw err;
      }
    },

    // Trace lines equal to `text`, counted over the whole run so far.
    count(text) {
      return lines.filter((l) => l === text).length;
    },

    async waitForExit(timeoutMs = WAIT_MS) {
      const status = await within(child.exited, timeoutMs);
      if (!status) throw new Error(`launcher still running after ${timeoutMs} ms\n${session.describe()}`);
      return status;
    },

    running() {
      return exitStatus === null && isAlive(child.pid);
    },

    // The launcher's visible top-level windows, as X window ids.
    async windows() {
      const { stdout } = await run('/usr/bin/xdotool', ['search', '--onlyvisible', '--pid', String(child.pid)],
        { env, allowFailure: true });
      return stdout.split('\n').filter(Boolean);
    },

    async windowTitle(id) {
      const { stdout } = await run('/usr/bin/xdotool', ['getwindowname', id], { env });
      return stdout.replace(/\n$/, '');
    },

    async mainWindow() {
      return waitFor(`a visible window titled "${WINDOW_TITLE}"`, async () => {
        for (const id of await session.windows()) {
          if (await session.windowTitle(id) === WINDOW_TITLE) return id;
        }
        return null;
      });
    },

    // Waits until a window that was not in `before` is shown and holds the focus,
    // so that keys sent next reach it.
    async waitForNewWindow(before, what = 'a new launcher window') {
      const id = await waitFor(`${what} to appear`, async () => {
        const fresh = (await session.windows()).filter((w) => !before.includes(w));
        return fresh[0];
      });
      await waitFor(`${what} to take the keyboard focus`, async () => {
        const { stdout } = await run('/usr/bin/xdotool', ['getwindowfocus'], { env });
        return stdout.trim() === id;
      });
      return id;
    },

    async focus(id) {
      await run('/usr/bin/xdotool', ['windowactivate', '--sync', id], { env });
    },

    // Keys go to whichever window holds the focus, as a user's would.
    async key(...keys) {
      await run('/usr/bin/xdotool', ['key', '--clearmodifiers', ...keys], { env });
    },

    // The clipboard as plain text; its owner must still be running.
    async clipboard() {
      const { stdout } = await run('/usr/bin/xclip', ['-o', '-selection', 'clipboard'], { env, timeoutMs: 5000 });
      return stdout;
    },

    // Waits for each of `expected` in turn, each after the one before; returns the last index.
    async expectInOrder(expected, { from = 0 } = {}) {
      let index = from - 1;
      for (const line of expected) {
        ({ index } = await session.waitForLine(line, { from: index + 1, what: `trace line ${JSON.stringify(line)} after line ${index}` }));
      }
      return index;
    },

    async waitForWindowGone(id, what = 'the window') {
      await waitFor(`${what} to close`, async () => !(await session.windows()).includes(id));
    },

    // Records every launcher window that shows up beside `known` until stop() or the launcher ends,
    // so a test can tell that no dialog came up on the way.
    watchForNewWindows(known) {
      const seen = new Set();
      let stopped = false;
      const loop = (async () => {
        while (!stopped && session.running()) {
          for (const id of await session.windows()) if (!known.includes(id)) seen.add(id);
          await sleep(50);
        }
      })();
      return {
        async stop() {
          stopped = true;
          await loop;
          return [...seen];
        },
      };
    },

    servers() {
      return processesMatching('pimlo-server', tmp.home);
    },

    async openedUrls() {
      try {
        return (await fsp.readFile(tmp.openedUrls, 'utf8')).split('\n').filter(Boolean);
      } catch (err) {
        if (err.code === 'ENOENT') return [];
        throw err;
      }
    },
  };

  // The launcher itself must come up, or nothing else makes sense.
  await waitFor('the launcher to start', () => {
    if (exitStatus) throw new Error(`launcher ended at start (${JSON.stringify(exitStatus)})\n${session.describe()}`);
    return child.pid;
  });
  return session;
}

// A prefix of the test's own: a copy of the launcher (a copy, not a symlink, so that
// /proc/self/exe names the copy and the launcher looks for its resources beside it) and
// the stand-in server (fixtures/stand-in-server.js) as its bundled pimlo-server, told what to
// do by `config`. For startLauncher's `prepare`; tmp.resources is the server's folder.
export function standInPrefix(config) {
  return async (tmp) => {
    const prefix = path.join(tmp.root, 'prefix');
    const resources = path.join(prefix, 'share', 'pimlo-launcher', 'pimlo', 'pimlo-resources');
    await fsp.mkdir(path.join(prefix, 'bin'), { recursive: true });
    await fsp.mkdir(resources, { recursive: true });
    const binary = path.join(prefix, 'bin', 'pimlo-launcher');
    await fsp.copyFile(realpathSync(launcherPath()), binary);
    await fsp.chmod(binary, 0o755);
    await fsp.copyFile(path.join(repoRoot, 'tests', 'e2e', 'fixtures', 'stand-in-server.js'), path.join(resources, 'pimlo-server'));
    await fsp.writeFile(path.join(resources, 'stand-in.json'), JSON.stringify(config));
    tmp.resources = resources;
    return binary;
  };
}

// Waits for the server's pid in the trace and for it to answer on the port.
export async function waitForServer(session) {
  const { line, index } = await session.waitForLine(/^launchNodeAsProcess: about to launch process with id=[1-9]\d*$/,
    { what: 'the server pid in the trace' });
  const pid = Number(line.slice(line.lastIndexOf('=') + 1));
  await waitFor(`the server to answer GET / on port ${session.port}`,
    async () => (await request(session.port, 'GET', '/')).status === 200);
  return { pid, index };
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

// Waits until no process of this run's servers is left.
export async function waitForNoServer(session) {
  await waitFor('no server process to be left', () => session.servers().length === 0)
    .catch((err) => {
      err.message += `: ${JSON.stringify(session.servers())}`;
      throw err;
    });
}

// After the server's quit line: the launcher must end with status 0 on its own,
// showing no window on the way (a question would wait for an answer forever).
export async function expectEndsByItself(session, watcher) {
  const status = await within(session.child.exited, WAIT_MS);
  const dialogs = await watcher.stop();
  const titles = await Promise.all(dialogs.map((id) => session.windowTitle(id).catch(() => '?')));
  const shown = dialogs.length ? `; windows that came up: ${dialogs.map((id, i) => `${id} "${titles[i]}"`).join(', ')}` : '';
  if (!status) throw new Error(`launcher still running after ${WAIT_MS} ms${shown}\n${session.describe()}`);
  if (status.code !== 0 || status.signal !== null) {
    throw new Error(`launcher ended with ${JSON.stringify(status)}${shown}\n${session.describe()}`);
  }
  if (dialogs.length) throw new Error(`launcher ended, but not without asking${shown}\n${session.describe()}`);
  if (session.count('quitClicked called')) throw new Error(`the quit line took the Quit menu's path\n${session.describe()}`);
}
