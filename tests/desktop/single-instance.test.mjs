// One launcher per user on a real desktop: a second start shows the running window and ends
// with status 0, starting nothing and writing no setting; a launcher that quits leaves no socket
// file, and one that was killed leaves a socket that does not stop the next start; without a runtime folder, another user's folder at
// the launcher's name in the temporary folder does not switch the guard off.

import test from 'node:test';
import assert from 'node:assert/strict';
import { promises as fsp, readdirSync } from 'node:fs';
import path from 'node:path';
import {
  startLauncher, waitForServer, waitForNoServer, waitFor, within, run, launcherPath, isAlive, stopFound,
  processesMatching, WAIT_MS, WINDOW_TITLE,
  startAgain, HANDED_OVER,
} from '../e2e/harness.mjs';

async function settingsSnapshot(s) {
  const file = path.join(s.tmp.config, 'pimlo-launcher', 'pimlo-launcher.conf');
  const [text, info] = await Promise.all([fsp.readFile(file, 'utf8'), fsp.stat(file)]);
  return { text, mtimeNs: info.mtimeNs ?? info.mtimeMs, ino: info.ino };
}

async function windowsTitled(s, pid) {
  const { stdout } = await run('/usr/bin/xdotool', ['search', '--onlyvisible', '--name', `^${WINDOW_TITLE}$`], { env: s.env, allowFailure: true });
  const ids = stdout.split('\n').filter(Boolean);
  const owned = [];
  for (const id of ids) {
    const { stdout: owner } = await run('/usr/bin/xdotool', ['getwindowpid', id], { env: s.env, allowFailure: true });
    owned.push({ id, pid: Number(owner.trim()) });
  }
  return pid === undefined ? owned : owned.filter((w) => w.pid === pid);
}

test('a second start hands over to the running launcher', { timeout: 120_000 }, async (t) => {
  const s = await startLauncher(t);
  const mainWindow = await s.mainWindow();
  const server = await waitForServer(s);
  const before = await settingsSnapshot(s);

  // Another window takes the focus first, so that showing the launcher's is visible.
  await run('/usr/bin/xdotool', ['windowminimize', '--sync', mainWindow], { env: s.env });
  await waitFor('the launcher window to lose the focus', async () => {
    const { stdout } = await run('/usr/bin/xdotool', ['getwindowfocus'], { env: s.env });
    return stdout.trim() !== mainWindow;
  });
  const second = startAgain(s);
  const status = await within(second.exited, WAIT_MS);
  assert.ok(status, `the second launcher still runs after ${WAIT_MS} ms: ${second.trace().join(' | ')}`);
  assert.deepEqual(status, { code: 0, signal: null });
  assert.deepEqual(second.trace(), [HANDED_OVER], 'the second launcher did more than hand over');

  await t.test('the running window comes back and takes the focus', async () => {
    await waitFor('the launcher window to hold the focus', async () => {
      const { stdout } = await run('/usr/bin/xdotool', ['getwindowfocus'], { env: s.env });
      return stdout.trim() === mainWindow;
    });
    assert.ok(s.running(), 'the first launcher ended');
    assert.deepEqual((await windowsTitled(s)).map((w) => w.id), [mainWindow], 'a second window came up');
  });

  await t.test('only the first server runs and the settings are as they were', async () => {
    assert.deepEqual(s.servers().map((p) => p.pid), [server.pid]);
    assert.deepEqual(await settingsSnapshot(s), before);
    assert.equal(s.count('************* BEGIN runNode'), 1);
  });
});

test('a launcher that quits takes its socket file with it', { timeout: 120_000 }, async (t) => {
  const s = await startLauncher(t);
  const mainWindow = await s.mainWindow();
  await waitForServer(s);
  const sockets = () => readdirSync(s.tmp.runtime).filter((f) => f.startsWith('pimlo-launcher-') && !f.endsWith('.lock'));
  assert.equal(sockets().length, 1, `runtime folder: ${readdirSync(s.tmp.runtime).join(', ')}`);

  // File > Quit, and OK to the question.
  const before = await s.windows();
  await s.focus(mainWindow);
  await s.key('ctrl+q');
  await s.waitForNewWindow(before, 'the quit question');
  await s.key('Return');
  assert.deepEqual(await s.waitForExit(), { code: 0, signal: null });
  assert.deepEqual(sockets(), [], 'the socket file was left behind');
});

test('a killed launcher\'s socket does not block the next start', { timeout: 120_000 }, async (t) => {
  const s = await startLauncher(t);
  await s.mainWindow();
  await waitForServer(s);
  const sockets = () => readdirSync(s.tmp.runtime).filter((f) => f.startsWith('pimlo-launcher-') && !f.endsWith('.lock'));
  assert.equal(sockets().length, 1, `runtime folder: ${readdirSync(s.tmp.runtime).join(', ')}`);

  process.kill(s.child.pid, 'SIGKILL');
  await s.waitForExit();
  // The server ends with the launcher that started it.
  await waitForNoServer(s);
  assert.equal(sockets().length, 1, 'the killed launcher left no socket, so this proves nothing');

  const next = startAgain(s);
  s.onCleanup(async () => {
    for (const { pid } of processesMatching('pimlo-server', s.tmp.home)) await stopFound(pid);
  });
  await waitFor('the new launcher to show its window', async () => {
    if (next.child.exitCode !== null) throw new Error(`the new launcher ended: ${next.trace().join(' | ')}`);
    return (await windowsTitled(s, next.child.pid)).length === 1;
  });
  await waitFor('the new launcher to start a server',
    () => next.trace().some((l) => /^launchNodeAsProcess: about to launch process with id=[1-9]\d*$/.test(l)));
  assert.ok(isAlive(next.child.pid));

  // And it is the one a third start hands over to.
  const third = startAgain(s);
  assert.deepEqual(await within(third.exited, WAIT_MS), { code: 0, signal: null });
  assert.deepEqual(third.trace(), [HANDED_OVER]);

  process.kill(next.child.pid, 'SIGTERM');
  assert.ok(await within(next.exited, WAIT_MS), 'the new launcher still runs after SIGTERM');
  await waitForNoServer(s);
});

test('without a runtime folder, a second start hands over though another user took the temporary folder', { timeout: 120_000 }, async (t) => {
  let wrapper;
  let taken;
  const s = await startLauncher(t, {
    // Both launchers run with no $XDG_RUNTIME_DIR and a temporary folder of the test's own, where
    // another user made the launcher's folder first (as root: nobody's folder; else a link).
    async prepare(tmp) {
      const temporary = path.join(tmp.root, 'tmp');
      await fsp.mkdir(temporary);
      await fsp.chmod(temporary, 0o1777);
      taken = path.join(temporary, `pimlo-launcher-${process.getuid()}`);
      if (process.getuid() === 0) {
        await fsp.mkdir(taken, { mode: 0o700 });
        await fsp.chown(taken, 65534, 65534);
      } else {
        await fsp.mkdir(path.join(tmp.root, 'elsewhere'), { mode: 0o700 });
        await fsp.symlink(path.join(tmp.root, 'elsewhere'), taken);
      }
      wrapper = path.join(tmp.root, 'launcher-without-runtime-folder');
      await fsp.writeFile(wrapper,
        `#!/bin/sh\nunset XDG_RUNTIME_DIR\nexport TMPDIR='${temporary}'\nexec '${launcherPath()}' "$@"\n`, { mode: 0o755 });
      return wrapper;
    },
  });
  await s.mainWindow();
  const server = await waitForServer(s);
  assert.ok(!s.lines.some((l) => l.startsWith('SingleInstance:')), s.describe());

  const second = startAgain(s, { binary: wrapper });
  const status = await within(second.exited, WAIT_MS);
  assert.ok(status, `the second launcher still runs after ${WAIT_MS} ms: ${second.trace().join(' | ')}`);
  assert.deepEqual(status, { code: 0, signal: null });
  assert.deepEqual(second.trace(), [HANDED_OVER]);
  assert.deepEqual(s.servers().map((p) => p.pid), [server.pid]);
  assert.ok(s.running(), 'the first launcher ended');

  // The socket is in the user's cache; what the other user made is as it was.
  const cacheFolder = path.join(s.tmp.home, '.cache', 'pimlo-launcher-socket');
  const info = await fsp.lstat(cacheFolder);
  assert.equal(info.mode & 0o777, 0o700);
  assert.equal(readdirSync(cacheFolder).filter((f) => f.startsWith('pimlo-launcher-') && !f.endsWith('.lock')).length, 1);
  const planted = await fsp.lstat(taken);
  if (process.getuid() === 0) assert.equal(planted.uid, 65534);
  else assert.ok(planted.isSymbolicLink());
});
