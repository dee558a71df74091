// The real launcher ended the hard ways: a signal in its first milliseconds, a standard
// output whose reader has gone, SIGKILL, the X connection lost. Whatever the way, it never
// crashes, and nothing of the server's group survives it.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { promises as fsp, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  startLauncher, standInPrefix, launcherPath, freePort, waitFor, within, isAlive, processesWithEnv,
  stopFound, run, collectLines, WAIT_MS,
} from './harness.mjs';

const LAUNCH_TRACE = /^launchNodeAsProcess: about to launch process with id=([1-9]\d*)$/;
// The grace period the launcher gives a server's group, and a margin for a loaded machine.
const GRACE_MS = 3000;
const MARGIN_MS = 2000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The launcher on Qt's offscreen platform: no display needed for what these tests look at.
// `config` puts the stand-in server in the bundled server's place; without it the bundled
// server runs. `closedStreams` (shell redirections such as '>&- 2>&-') starts it without
// those standard streams. Everything it started ends in t.after.
async function startOffscreen(t, { config, home: sharedHome, closedStreams } = {}) {
  const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'pimlo-ends-'));
  const tmp = sharedHome ?? {
    root,
    home: path.join(root, 'home'),
    config: path.join(root, 'config'),
    runtime: path.join(root, 'runtime'),
  };
  if (!sharedHome) {
    await fsp.mkdir(tmp.home, { recursive: true });
    await fsp.mkdir(path.join(tmp.config, 'pimlo-launcher'), { recursive: true });
    await fsp.mkdir(tmp.runtime, { mode: 0o700 });
    tmp.port = await freePort();
    await fsp.writeFile(path.join(tmp.config, 'pimlo-launcher', 'pimlo-launcher.conf'), `[General]\nport=${tmp.port}\n`);
  }
  const binary = config ? await standInPrefix(config)({ root }) : launcherPath();
  const resources = config ? path.join(root, 'prefix', 'share', 'pimlo-launcher', 'pimlo', 'pimlo-resources') : null;
  const env = {
    PATH: '/usr/local/bin:/usr/bin:/bin',
    HOME: tmp.home,
    XDG_RUNTIME_DIR: tmp.runtime,
    XDG_CONFIG_HOME: tmp.config,
    XDG_CACHE_HOME: path.join(tmp.home, '.cache'),
    // No bus: nothing may autolaunch one that outlives the test.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${root}/no-bus`,
    QT_QPA_PLATFORM: 'offscreen',
    LANG: 'C.UTF-8',
  };
  const child = closedStreams
    ? spawn('/bin/sh', ['-c', `exec "$0" ${closedStreams}`, binary], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true })
    : spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const lines = collectLines(child.stdout);
  const stderr = [];
  child.stderr.on('data', (d) => stderr.push(d));
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ }
    }
    for (const pid of processesWithEnv(`HOME=${tmp.home}`)) await stopFound(pid);
    if (!sharedHome) await fsp.rm(root, { recursive: true, force: true });
  });
  return {
    child, lines, tmp, env, resources,
    describe: () => `trace:\n  ${lines.join('\n  ')}\nstderr:\n  ${Buffer.concat(stderr).toString().trim()}`,
    async serverPid() {
      return waitFor('the server pid in the trace', () => {
        for (const line of lines) {
          const match = LAUNCH_TRACE.exec(line);
          if (match) return Number(match[1]);
        }
        if (child.exitCode !== null || child.signalCode !== null) throw new Error(`launcher ended\n${this.describe()}`);
        return null;
      });
    },
  };
}

// Live processes that carry this run's HOME: the server, its children, anything left.
const leftovers = (s) => processesWithEnv(`HOME=${s.tmp.home}`).filter((pid) => pid !== s.child.pid);

// How long until none of `pids` lives, or null when some still do after `ms`.
async function goneWithin(pids, ms) {
  const start = Date.now();
  while (Date.now() - start < ms) {
    if (pids.every((pid) => !isAlive(pid))) return Date.now() - start;
    await sleep(10);
  }
  return null;
}

async function groupOfStandIn(s) {
  const server = await s.serverPid();
  const child = await waitFor('the server\'s own child to write its pid', async () => {
    try { return Number((await fsp.readFile(path.join(s.resources, 'group-child.pid'), 'utf8')).trim()); } catch { return null; }
  });
  // Let the stand-in set up its SIGTERM handler and its child's.
  await sleep(300);
  return [server, child];
}

describe('the launcher ended the hard ways', { timeout: 180_000 }, () => {
  it('a termination signal at any moment of the start never crashes it', async (t) => {
    // From before the handlers exist (the default action ends it) to the running loop.
    const rows = [];
    for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
      for (const delay of [0, 5, 10, 15, 20, 25, 30, 40, 60, 100, 250]) rows.push({ signal, delay });
    }
    const results = await Promise.all(rows.map(async ({ signal, delay }) => {
      const s = await startOffscreen(t);
      await sleep(delay);
      try { process.kill(s.child.pid, signal); } catch { /* ended already: the status says how */ }
      const status = await within(s.child.exited, WAIT_MS);
      return { signal, delay, status, s };
    }));
    for (const { signal, delay, status, s } of results) {
      const what = `${signal} after ${delay} ms: ${JSON.stringify(status)}\n${s.describe()}`;
      assert.ok(status, `still running: ${what}`);
      // Ended by the signal's default action before the handlers, or in order after.
      assert.ok((status.signal === signal && status.code === null) || (status.signal === null && status.code === 0), what);
      assert.deepEqual(leftovers(s), [], `left behind: ${what}`);
    }
  });

  it('a second launcher that hands over survives an early signal too', async (t) => {
    const first = await startOffscreen(t);
    await first.serverPid();
    const delays = [0, 5, 10, 20, 30, 50, 100];
    const results = await Promise.all(delays.map(async (delay) => {
      const second = await startOffscreen(t, { home: first.tmp });
      await sleep(delay);
      try { process.kill(second.child.pid, 'SIGTERM'); } catch { /* ended already */ }
      return { delay, status: await within(second.child.exited, WAIT_MS), second };
    }));
    for (const { delay, status, second } of results) {
      const what = `after ${delay} ms: ${JSON.stringify(status)}\n${second.describe()}`;
      assert.ok(status, `still running: ${what}`);
      assert.ok((status.signal === 'SIGTERM' && status.code === null) || (status.signal === null && status.code === 0), what);
    }
    assert.ok(isAlive(first.child.pid), 'the first launcher ended');
  });

  it('a standard output whose reader has gone does not end it, and no thread blocks the termination signals', async (t) => {
    const s = await startOffscreen(t);
    // The reader goes before the first trace line is written.
    s.child.stdout.destroy();
    const server = await waitFor('the server to start', () => leftovers(s)[0]);
    // The launcher traces the server's id once it runs; give it the moment.
    await sleep(500);
    assert.ok(isAlive(s.child.pid), 'the launcher ended when its reader went');

    // A process a library starts inherits its starter's signal mask.
    const termination = (1n << 0n) | (1n << 1n) | (1n << 14n); // SIGHUP, SIGINT, SIGTERM
    for (const task of readdirSync(`/proc/${s.child.pid}/task`)) {
      let status;
      try { status = readFileSync(`/proc/${s.child.pid}/task/${task}/status`, 'utf8'); } catch { continue; }
      const blocked = BigInt(`0x${/^SigBlk:\s*([0-9a-f]+)$/m.exec(status)[1]}`);
      assert.equal(blocked & termination, 0n, `thread ${task} blocks a termination signal: ${blocked.toString(16)}`);
    }

    process.kill(s.child.pid, 'SIGTERM');
    const status = await within(s.child.exited, WAIT_MS);
    assert.deepEqual(status, { code: 0, signal: null });
    assert.ok(await goneWithin([server], GRACE_MS + MARGIN_MS) !== null, 'the server is still running');
  });

  it('started without its standard streams, it runs on, and the server\'s errors never read as a signal', async (t) => {
    for (const closedStreams of ['<&- >&- 2>&-', '>&- 2>&-']) {
      const s = await startOffscreen(t, { config: { errorsEveryMs: 50 }, closedStreams });
      const server = await waitFor('the server to start', () => {
        if (s.child.exitCode !== null || s.child.signalCode !== null) throw new Error(`${closedStreams}: the launcher ended at its start`);
        return leftovers(s)[0];
      });
      // Twenty lines of errors, each copied to the launcher's standard error.
      await sleep(1000);
      assert.ok(isAlive(s.child.pid), `${closedStreams}: the launcher ended`);
      for (const fd of [0, 1, 2]) {
        assert.equal(readlinkSync(`/proc/${s.child.pid}/fd/${fd}`), '/dev/null', `${closedStreams}: descriptor ${fd}`);
      }
      process.kill(s.child.pid, 'SIGTERM');
      assert.deepEqual(await within(s.child.exited, WAIT_MS), { code: 0, signal: null }, closedStreams);
      assert.ok(await goneWithin([server], GRACE_MS + MARGIN_MS) !== null, `${closedStreams}: the server is still running`);
    }
  });

  it('killed outright, it leaves nothing of a server that ignores SIGTERM, nor of its child', async (t) => {
    const s = await startOffscreen(t, { config: { ignoreTerm: true, groupChild: true } });
    const group = await groupOfStandIn(s);
    process.kill(s.child.pid, 'SIGKILL');
    await s.child.exited;
    const took = await goneWithin(group, GRACE_MS + MARGIN_MS);
    assert.ok(took !== null, `still alive: ${group.filter(isAlive)}`);
    console.log(`# figure: the server's group gone ${took} ms after SIGKILL of the launcher`);
    // The watcher that did it ends too, once the group has been taken away.
    await waitFor('nothing of the run to be left', () => leftovers(s).length === 0, 5000);
  });

  it('with its X connection lost, it leaves nothing of a server that ignores SIGTERM, nor of its child', async (t) => {
    const s = await startLauncher(t, { prepare: standInPrefix({ ignoreTerm: true, groupChild: true }) });
    s.resources = s.tmp.resources;
    s.serverPid = async () => Number(LAUNCH_TRACE.exec((await s.waitForLine(LAUNCH_TRACE)).line)[1]);
    const window = await s.mainWindow();
    const group = await groupOfStandIn(s);
    // The display closes the launcher's connection, as at the end of a session.
    await run('/usr/bin/xkill', ['-id', window], { env: s.env });
    const status = await s.waitForExit();
    assert.notEqual(status.signal, 'SIGSEGV');
    const took = await goneWithin(group, GRACE_MS + MARGIN_MS);
    assert.ok(took !== null, `still alive: ${group.filter(isAlive)}\n${s.describe()}`);
    console.log(`# figure: the server's group gone ${took} ms after the X connection was lost (${JSON.stringify(status)})`);
  });
});
