// The tray on the real binary with a tray host of the test's own (a StatusNotifierWatcher on
// the session bus): a host that starts after the launcher gets the icon, so does one that
// restarts; and a hidden start (--hidden, as the autostart entry starts the launcher) keeps
// the window out of sight where a tray holds the launcher, until a second start brings it,
// and shows it minimised where the desktop has no tray, or a host that has not answered
// within the bound. The server starts either way.

import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { now } from '../../testing/desktop-session.mjs';
import {
  startLauncher, waitForServer, waitFor, run, collectLines, within, startAgain, WAIT_MS, WINDOW_TITLE, HANDED_OVER,
} from '../e2e/harness.mjs';

const watcherProgram = process.env.PIMLO_FAKE_TRAY_WATCHER;

// A tray host of the session: its lines ("ready", "registered SERVICE PATH") as they come.
async function startWatcher(run_, env) {
  const watcher = run_.start(watcherProgram, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = collectLines(watcher.stdout);
  await waitFor('the tray host to own its name', () => {
    if (watcher.status) throw new Error(`the tray host ended: ${watcher.stderrText()}`);
    return lines.includes('ready');
  }, WAIT_MS, 50, { failFast: true });
  return { watcher, lines, readyAt: now() };
}

// The launcher's item registered with that host: the bus says whose connection it is.
async function waitForLaunchersItem(s, host) {
  const registered = await waitFor('the tray icon to register with the host',
    () => host.lines.find((line) => line.startsWith('registered ')));
  const service = registered.split(' ')[1];
  const { stdout } = await run('/usr/bin/dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.GetConnectionUnixProcessID', `string:${service}`], { env: s.env });
  assert.equal(Number(stdout.trim().split(/\s+/).pop()), s.child.pid, `${registered}: ${stdout}`);
  return now() - host.readyAt;
}

// The launcher's top-level windows titled as its main window, mapped or not.
async function launcherWindows(s) {
  const { stdout } = await run('/usr/bin/xdotool', ['search', '--pid', String(s.child.pid), '--name', `^${WINDOW_TITLE}$`],
    { env: s.env, allowFailure: true });
  return stdout.split('\n').filter(Boolean);
}

// WM_STATE as the window manager set it: Normal, Iconic or Withdrawn (none yet).
async function windowManagerState(s, id) {
  const { stdout } = await run('/usr/bin/xprop', ['-id', id, 'WM_STATE'], { env: s.env, allowFailure: true });
  return /window state: (\w+)/.exec(stdout)?.[1] ?? 'Withdrawn';
}

test('a tray host that starts after the launcher gets the icon, and again after a restart', { timeout: 180_000 }, async (t) => {
  assert.ok(watcherProgram && existsSync(watcherProgram), `PIMLO_FAKE_TRAY_WATCHER names no program: ${watcherProgram}`);
  const s = await startLauncher(t);
  await s.mainWindow();
  await waitForServer(s);
  // By the server's start (past its 2 s pause) the bus has long said that no watcher owns
  // its name: a host from now on comes late.

  let host;
  await t.test('a host that starts late', async () => {
    host = await startWatcher(s.tmp.run, s.env);
    t.diagnostic(`the icon ${Math.round(await waitForLaunchersItem(s, host))} ms after the late host took its name`);
  });

  await t.test('the host restarts', async () => {
    process.kill(-host.watcher.pid, 'SIGTERM');
    assert.ok(await within(host.watcher.exited, WAIT_MS), 'the tray host did not end');
    const again = await startWatcher(s.tmp.run, s.env);
    t.diagnostic(`the icon ${Math.round(await waitForLaunchersItem(s, again))} ms after the restarted host took its name`);
  });
});

test('a hidden start with a tray: no window until a second start, the server as usual', { timeout: 180_000 }, async (t) => {
  assert.ok(watcherProgram && existsSync(watcherProgram), `PIMLO_FAKE_TRAY_WATCHER names no program: ${watcherProgram}`);
  let host;
  const s = await startLauncher(t, {
    args: ['--hidden'],
    beforeLaunch: async (tmp, env) => { host = await startWatcher(tmp.run, env); },
  });
  await waitForServer(s);
  await waitForLaunchersItem(s, host);
  await s.waitForLine('Started hidden: the window waits in the tray');
  const windows = await launcherWindows(s);
  for (const id of windows) assert.equal(await windowManagerState(s, id), 'Withdrawn', `window ${id} is on screen`);
  assert.deepEqual(await s.windows(), [], 'a window of the launcher is mapped');

  const second = startAgain(s);
  assert.deepEqual(await within(second.exited, WAIT_MS), { code: 0, signal: null });
  assert.deepEqual(second.trace(), [HANDED_OVER]);
  const shown = await s.mainWindow();
  assert.equal(await windowManagerState(s, shown), 'Normal');
});

test('a hidden start without a tray: the window minimised, the server as usual', { timeout: 180_000 }, async (t) => {
  const s = await startLauncher(t, { args: ['--hidden', '--an-option-of-another-version'] });
  await waitForServer(s);
  await s.waitForLine('Started hidden: no tray, so the window starts minimised');
  const id = await waitFor('the launcher window to be iconified', async () => {
    for (const candidate of await launcherWindows(s)) {
      if (await windowManagerState(s, candidate) === 'Iconic') return candidate;
    }
    return null;
  });
  assert.ok(id);
  assert.deepEqual(await s.windows(), [], 'the window is on screen');
});

test('an XEmbed tray that starts after the launcher docks the icon', { timeout: 180_000 }, async (t) => {
  assert.ok(existsSync('/usr/bin/trayer'), 'trayer is missing: apt-get install trayer');
  const s = await startLauncher(t);
  const mainWindow = await s.mainWindow();
  await waitForServer(s);
  s.tmp.run.start('/usr/bin/trayer', ['--edge', 'bottom', '--align', 'right', '--widthtype', 'request', '--height', '32'],
    { env: s.env });
  const trayStartedAt = now();
  // The icon is a window of the launcher's own, mapped inside the tray.
  await waitFor('the tray icon to dock in the tray',
    async () => (await s.windows()).some((id) => id !== mainWindow), 60_000);
  t.diagnostic(`the icon docked ${Math.round(now() - trayStartedAt)} ms after the tray was started`);
});

test('a hidden start with a tray host that does not answer: the window minimised within the bound, the server as usual',
  { timeout: 180_000 }, async (t) => {
    assert.ok(watcherProgram && existsSync(watcherProgram), `PIMLO_FAKE_TRAY_WATCHER names no program: ${watcherProgram}`);
    let watcher;
    let watcherLines;
    const s = await startLauncher(t, {
      args: ['--hidden'],
      beforeLaunch: async (tmp, env) => {
        watcher = tmp.run.start(watcherProgram, ['--silent'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
        watcherLines = collectLines(watcher.stdout);
        await waitFor('the silent tray host to own its name', () => watcherLines.includes('ready'), WAIT_MS, 50);
      },
    });
    await waitForServer(s);
    const { line } = await s.waitForLine(/^Started hidden: /);
    assert.equal(line, 'Started hidden: no tray, so the window starts minimised');
    const id = await waitFor('the launcher window to be iconified', async () => {
      for (const candidate of await launcherWindows(s)) {
        if (await windowManagerState(s, candidate) === 'Iconic') return candidate;
      }
      return null;
    });
    assert.ok(id);
    // The host answers at last: the icon comes, and the window stays where it is.
    watcher.stdin.write('answer\n');
    await waitForLaunchersItem(s, { lines: watcherLines, readyAt: 0 });
    assert.equal(await windowManagerState(s, id), 'Iconic');
  });

test('a watcher whose host registers after the launcher started gets the icon then', { timeout: 180_000 }, async (t) => {
  assert.ok(watcherProgram && existsSync(watcherProgram), `PIMLO_FAKE_TRAY_WATCHER names no program: ${watcherProgram}`);
  let watcher;
  let lines;
  const s = await startLauncher(t, {
    beforeLaunch: async (tmp, env) => {
      // As at a desktop's login: the watcher is up before the panel that hosts the items.
      watcher = tmp.run.start(watcherProgram, ['--host-later'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
      lines = collectLines(watcher.stdout);
      await waitFor('the tray host to own its name', () => lines.includes('ready'), WAIT_MS, 50);
    },
  });
  await s.mainWindow();
  await waitForServer(s);
  assert.deepEqual(lines, ['ready'], 'an item registered with a watcher that has no host');
  watcher.stdin.write('host\n');
  await waitForLaunchersItem(s, { lines, readyAt: now() });
});
