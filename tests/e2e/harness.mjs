// Runs the real launcher on a private X display (Xvfb + openbox), or on a headless Wayland
// compositor, with its own HOME and settings, and gives tests a way to watch its trace,
// drive it with keys and read what it leaves on the clipboard. Everything started here is
// torn down by the test's t.after, whether the test passed or not. The desktop
// and the process helpers are testing/desktop-session.mjs's, shared with the benchmarks.

import { spawn } from 'node:child_process';
import { promises as fsp, readFileSync, existsSync, realpathSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  WAIT_MS, sleep, within, waitFor, run, freePort, request, collectLines, isAlive, processesMatching,
  processesWithEnv, stopFound, openRun, startDesktop, startWaylandDesktop, now,
} from '../../testing/desktop-session.mjs';

// The tests import these from here, beside the launcher's own helpers.
export {
  WAIT_MS, within, waitFor, run, freePort, request, collectLines, isAlive, processesMatching,
  processesWithEnv, stopFound,
};

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export const QUIT_LINE = '**PIMLO QUIT BY USER**';
export const WINDOW_TITLE = 'PIMLO Launcher';

export function launcherPath() {
  const fromEnv = process.env.PIMLO_LAUNCHER;
  return fromEnv ? path.resolve(fromEnv) : path.join(repoRoot, 'build', 'stage', 'bin', 'pimlo-launcher');
}

// A process's argument vector, or null once it is gone.
export function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
  } catch {
    return null;
  }
}

// Where the launcher finds its bundled folder: beside its binary, as in an installed tree.
export function bundledPimloDir() {
  return path.join(path.dirname(path.dirname(realpathSync(launcherPath()))), 'share', 'pimlo-launcher', 'pimlo');
}

// The launcher on a fresh desktop, its settings naming a free port.
// Returns a session; everything it started ends in t.after.
// Options: `accessibility` starts an AT-SPI bus on the private session bus and turns Qt's
// bridge on; `prepare(tmp)` returns the binary to run instead of launcherPath() (for
// instance a copy in a prefix of the test's own under tmp.root); `desktop` is 'x11' (Xvfb and
// openbox), or 'weston' or 'sway' (headless Wayland compositors, session.compositor): there the
// X11 helpers (windows, focus) do not apply, and keys and the clipboard need sway;
// `beforeLaunch(tmp, env)` runs once the desktop is up, just before the launcher starts, and may
// change the desktop (stop its bus) or the launcher's environment `env` in place.
export async function startLauncher(t, { accessibility = false, prepare, desktop: kind = 'x11', beforeLaunch, args = [] } = {}) {
  let binary = launcherPath();
  if (!existsSync(binary)) {
    throw new Error(`launcher not found at ${binary}: build it (target pimlo-launcher) or set PIMLO_LAUNCHER`);
  }

  const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'pimlo-e2e-'));
  const tmp = {
    root,
    home: path.join(root, 'home'),
    config: path.join(root, 'config'),
    runtime: path.join(root, 'runtime'),
    bin: path.join(root, 'bin'),
    openedUrls: path.join(root, 'opened-urls.txt'),
  };
  // At its close, after every step added below, anything still running with this run's HOME
  // ends, and then the folders go.
  tmp.run = openRun(root);
  t.after(() => tmp.run.close());

  for (const dir of [tmp.home, tmp.config, tmp.bin]) await fsp.mkdir(dir, { recursive: true });
  await fsp.mkdir(tmp.runtime, { mode: 0o700 });

  const port = await freePort();
  await fsp.mkdir(path.join(tmp.config, 'pimlo-launcher'), { recursive: true });
  await fsp.writeFile(path.join(tmp.config, 'pimlo-launcher', 'pimlo-launcher.conf'), `[General]\nport=${port}\n`);

  // Stands in for the desktop's URL opener so the test sees exactly what was asked.
  await fsp.writeFile(path.join(tmp.bin, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$*" >> '${tmp.openedUrls}'\n`, { mode: 0o755 });

  if (prepare) binary = await prepare(tmp);

  const onWayland = kind !== 'x11';
  const tools = onWayland ? (kind === 'sway' ? ['/usr/bin/wtype', '/usr/bin/wl-paste', '/usr/bin/swaymsg'] : [])
    : ['/usr/bin/xdotool', '/usr/bin/xclip'];
  for (const tool of tools) {
    if (!existsSync(tool)) throw new Error(`${tool} is missing: install ${onWayland ? 'sway, wtype and wl-clipboard' : 'xdotool and xclip'}`);
  }
  const where = { home: tmp.home, runtime: tmp.runtime, config: tmp.config, accessibility };
  const desktop = onWayland ? await startWaylandDesktop(tmp.run, { ...where, compositor: kind })
    : await startDesktop(tmp.run, where);
  const env = {
    ...desktop.env,
    PATH: `${tmp.bin}:${desktop.env.PATH}`,
    XDG_DATA_HOME: path.join(tmp.home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(tmp.home, '.cache'),
    QT_QPA_PLATFORM: onWayland ? 'wayland' : 'xcb',
  };

  // Any server left behind by this run is found by our private HOME in its command line.
  tmp.run.onCleanup(async () => {
    for (const { pid } of processesMatching('pimlo-server', tmp.home)) await stopFound(pid);
  });

  if (beforeLaunch) await beforeLaunch(tmp, env);
  const startedAt = now();
  const child = tmp.run.start(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let exitStatus = null;
  child.exited.then((status) => { exitStatus = status; });

  const lines = collectLines(child.stdout);

  const session = {
    port,
    env,
    tmp,
    child,
    lines,
    // When the launcher was started, by now().
    startedAt,
    // On Wayland: { name, socket, env } of the compositor; null on X11.
    compositor: desktop.compositor ?? null,

    // Runs at teardown before everything started so far is stopped (last added, first run).
    onCleanup(fn) {
      tmp.run.onCleanup(fn);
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

    // Keys go to whichever window holds the focus, as a user's would: xdotool's names
    // ("ctrl+shift+c", "Return"); on sway through a virtual keyboard.
    async key(...keys) {
      if (!onWayland) {
        await run('/usr/bin/xdotool', ['key', '--clearmodifiers', ...keys], { env });
        return;
      }
      for (const combination of keys) {
        const parts = combination.split('+');
        const name = parts.pop();
        const held = parts.map((m) => ({ super: 'logo' }[m.toLowerCase()] ?? m.toLowerCase()));
        // Each wtype is a new virtual keyboard: a key sent before the compositor has told the
        // window about it arrives as already held, and no window sees it pressed.
        await run('/usr/bin/wtype', ['-s', '250', ...held.flatMap((m) => ['-M', m]), '-k', name,
          ...held.reverse().flatMap((m) => ['-m', m])], { env });
      }
    },

    // The clipboard as plain text; its owner must still be running.
    async clipboard() {
      const [file, args] = onWayland ? ['/usr/bin/wl-paste', ['--no-newline']]
        : ['/usr/bin/xclip', ['-o', '-selection', 'clipboard']];
      const { stdout } = await run(file, args, { env, timeoutMs: 5000 });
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

// The trace line of a launcher that found another one running and handed over to it.
export const HANDED_OVER = 'ApplicationMain: a launcher already runs; asked it to show its window';

// Another start of the launcher on the session's desktop, as a user or the desktop's launcher
// would make it: `binary` (the session's launcher by default) with the session's environment
// and `env` on top. It ends with the session at the latest.
export function startAgain(s, { binary = launcherPath(), env = {} } = {}) {
  const child = spawn(binary, [], { env: { ...s.env, ...env }, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  s.onCleanup(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
    }
  });
  return { child, exited, trace: () => out.split('\n').filter(Boolean) };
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
