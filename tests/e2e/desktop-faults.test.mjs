// The real launcher on a desktop that misbehaves: a session bus that never answers (its daemon
// stopped, or a socket that takes connections and never replies), no session bus at all, and a
// display that stops answering while the launcher runs. The window and the server come as
// usual, a termination signal still ends the launcher and its server's group within the grace
// period, and nothing the launcher started is left behind.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { promises as fsp, readFileSync, readdirSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  startLauncher, standInPrefix, waitForServer, waitFor, within, isAlive, processesMatching, WAIT_MS,
} from './harness.mjs';
import { now, statFields } from '../../testing/desktop-session.mjs';

// The grace period the launcher gives a server's group, and a margin for a loaded machine.
const GRACE_MS = 3000;
const MARGIN_MS = 2000;

// A process's environment as NAME → value, or null once it is gone.
function environmentOf(pid) {
  try {
    return new Map(readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean)
      .map((entry) => [entry.slice(0, entry.indexOf('=')), entry.slice(entry.indexOf('=') + 1)]));
  } catch {
    return null;
  }
}

// The server's process group, from its pid: the server and whatever it started.
const groupOf = (pgid) => readdirSync('/proc').filter((e) => /^\d+$/.test(e)).map(Number)
  .filter((pid) => statFields(pid)?.[2] === String(pgid) && isAlive(pid));

async function goneWithin(check, ms) {
  const start = now();
  try {
    await waitFor('the launcher and its server\'s group to end', check, ms, 10);
    return Math.round(now() - start);
  } catch {
    return null;
  }
}

// The window and the server, each timed from the launcher's start; then SIGTERM, timed until
// the launcher and the server's group are gone. Returns the figures.
async function windowServerAndEnd(s) {
  await s.mainWindow();
  const windowMs = Math.round(now() - s.startedAt);
  const { pid: server } = await waitForServer(s);
  const serverMs = Math.round(now() - s.startedAt);
  const serverEnvironment = environmentOf(server);
  process.kill(s.child.pid, 'SIGTERM');
  const endMs = await goneWithin(() => !s.running() && groupOf(server).length === 0, GRACE_MS + MARGIN_MS);
  assert.ok(endMs !== null, `still running ${GRACE_MS + MARGIN_MS} ms after SIGTERM: launcher ${s.running()}, `
    + `server's group ${JSON.stringify(groupOf(server))}\n${s.describe()}`);
  assert.deepEqual(await within(s.child.exited, WAIT_MS), { code: 0, signal: null });
  return { windowMs, serverMs, endMs, serverEnvironment };
}

// The launcher's lines on standard error that say it runs without the session bus.
const busLines = (s) => s.child.stderrText().split('\n').filter((l) => /session bus/.test(l));

// What a D-Bus client may start on its own: the bus (dbus-launch, its daemon), and what that
// bus starts on demand (the accessibility bus, a notification daemon).
const BUS_PROGRAMS = ['dbus-daemon', 'dbus-launch', 'at-spi-bus-launcher', 'at-spi2-registryd', 'notification-daemon',
  'dunst', 'xfce4-notifyd', 'mate-notification-daemon'];

function busProcesses() {
  const found = [];
  for (const pid of readdirSync('/proc').filter((e) => /^\d+$/.test(e)).map(Number)) {
    let name;
    try { name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { continue; }
    if (BUS_PROGRAMS.some((p) => p.startsWith(name)) && isAlive(pid)) found.push({ pid, name, session: statFields(pid)?.[3] });
  }
  return found;
}

describe('the launcher on a desktop that misbehaves', { timeout: 240_000 }, () => {
  // The first row is the desktop as it should be, for the figures to compare with.
  const buses = [
    {
      name: 'a session bus that answers',
      line: null,
      async make(tmp, env) {
        return env.DBUS_SESSION_BUS_ADDRESS;
      },
    },
    {
      name: 'a session bus whose daemon is stopped',
      line: /did not answer within \d+ ms; running without it/,
      async make(tmp, env) {
        const [daemon] = processesMatching('dbus-daemon', `${tmp.runtime}/bus`);
        assert.ok(daemon, 'the desktop\'s session bus is not running');
        process.kill(daemon.pid, 'SIGSTOP');
        tmp.run.onCleanup(() => { try { process.kill(daemon.pid, 'SIGCONT'); } catch { /* gone */ } });
        return env.DBUS_SESSION_BUS_ADDRESS;
      },
    },
    {
      name: 'a session bus socket that takes connections and never replies',
      line: /did not answer within \d+ ms; running without it/,
      async make(tmp, env) {
        const socket = path.join(tmp.root, 'silent-bus');
        const held = [];
        const server = net.createServer((connection) => held.push(connection));
        await new Promise((resolve) => server.listen(socket, resolve));
        tmp.run.onCleanup(() => new Promise((resolve) => { held.forEach((c) => c.destroy()); server.close(resolve); }));
        env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${socket}`;
        return env.DBUS_SESSION_BUS_ADDRESS;
      },
    },
  ];
  for (const bus of buses) {
    it(`${bus.name}: the window and the server come as usual, and SIGTERM ends it`, async (t) => {
      let address;
      const s = await startLauncher(t, { accessibility: true, beforeLaunch: async (tmp, env) => { address = await bus.make(tmp, env); } });
      const figures = await windowServerAndEnd(s);
      console.log(`# figure: ${bus.name}: window after ${figures.windowMs} ms, server answering after ${figures.serverMs} ms, `
        + `launcher and server's group gone ${figures.endMs} ms after SIGTERM`);
      if (bus.line) {
        assert.equal(busLines(s).length, 1, `one line on standard error about the bus:\n${s.describe()}`);
        assert.match(busLines(s)[0], bus.line);
      } else {
        assert.deepEqual(busLines(s), [], s.describe());
      }
      // The server gets the user's environment, not the launcher's own.
      assert.equal(figures.serverEnvironment?.get('DBUS_SESSION_BUS_ADDRESS'), address);
    });
  }

  it('no session bus at all on X11: the launcher starts none, and leaves nothing behind', async (t) => {
    let before;
    const s = await startLauncher(t, {
      accessibility: true,
      prepare: standInPrefix({}),
      beforeLaunch: async (tmp, env) => {
        delete env.DBUS_SESSION_BUS_ADDRESS;
        // A runtime folder of its own, without the desktop's bus in it.
        env.XDG_RUNTIME_DIR = path.join(tmp.root, 'runtime-without-bus');
        await fsp.mkdir(env.XDG_RUNTIME_DIR, { mode: 0o700 });
        before = new Set(busProcesses().map((p) => p.pid));
      },
    });
    await s.mainWindow();
    const { pid: server } = await s.waitForLine(/^launchNodeAsProcess: about to launch process with id=[1-9]\d*$/)
      .then(({ line }) => ({ pid: Number(line.slice(line.lastIndexOf('=') + 1)) }));
    assert.equal(environmentOf(server)?.has('DBUS_SESSION_BUS_ADDRESS'), false, 'the server got a bus address');
    // The server's own end sends the desktop notification, where there is a bus to send it on.
    await fsp.writeFile(path.join(s.tmp.resources, 'end-with'), '3');
    await s.waitForLine('************* END launchNodeAsProcess');
    process.kill(s.child.pid, 'SIGTERM');
    assert.deepEqual(await within(s.child.exited, WAIT_MS), { code: 0, signal: null });

    const home = `HOME=${s.tmp.home}`;
    const started = busProcesses().filter((p) => !before.has(p.pid)
      && (p.session === String(s.child.pid) || environmentOf(p.pid)?.get('HOME') === s.tmp.home));
    assert.deepEqual(started, [], `left behind by the launcher (${home})\n${s.describe()}`);
    // A desktop without a bus is no news.
    assert.deepEqual(busLines(s), [], s.describe());
  });

  it('a display that stops answering: SIGTERM still ends the launcher and its server\'s group', async (t) => {
    // The server writes all the time, so the window repaints, and a repaint waits for the display.
    const s = await startLauncher(t, { prepare: standInPrefix({ everyMs: 20 }) });
    await s.mainWindow();
    const { pid: server } = await s.waitForLine(/^launchNodeAsProcess: about to launch process with id=[1-9]\d*$/)
      .then(({ line }) => ({ pid: Number(line.slice(line.lastIndexOf('=') + 1)) }));
    const xvfb = s.tmp.run.children.find((c) => c.spawnfile === '/usr/bin/Xvfb');
    process.kill(xvfb.pid, 'SIGSTOP');
    t.after(() => { try { process.kill(xvfb.pid, 'SIGCONT'); } catch { /* gone */ } });
    // The main thread held in a wait for the display's reply (a futex, call 202), not in its
    // loop's poll, in every look for a quarter of a second.
    let held = 0;
    await waitFor('the launcher\'s main thread to wait on the stopped display', () => {
      const call = readFileSync(`/proc/${s.child.pid}/task/${s.child.pid}/syscall`, 'utf8').split(' ')[0];
      held = call === '202' ? held + 1 : 0;
      return held >= 5;
    });
    process.kill(s.child.pid, 'SIGTERM');
    const endMs = await goneWithin(() => !s.running() && groupOf(server).length === 0, GRACE_MS + MARGIN_MS);
    assert.ok(endMs !== null, `still running ${GRACE_MS + MARGIN_MS} ms after SIGTERM: launcher ${s.running()}, `
      + `server's group ${JSON.stringify(groupOf(server))}\n${s.describe()}`);
    assert.deepEqual(await within(s.child.exited, WAIT_MS), { code: 0, signal: null });
    console.log(`# figure: a stopped display: launcher and server's group gone ${endMs} ms after SIGTERM`);
  });
});
