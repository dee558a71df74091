// A tray host whose watcher owns its name on the session bus and answers nothing: the window
// and the server come as they do on any desktop, while the launcher's question to the watcher
// is still open; once the watcher answers, the tray icon follows.

import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { startLauncher, waitForServer, waitFor, run, collectLines, WAIT_MS, WINDOW_TITLE } from '../e2e/harness.mjs';
import { now } from '../../testing/desktop-session.mjs';

const watcherProgram = process.env.PIMLO_FAKE_TRAY_WATCHER;
// Beyond the 25 s that Qt's own check waited for the watcher: a window held that long shows
// late instead of not at all, and the test fails where it proves its point, at the answer.
const WINDOW_WAIT_MS = 60_000;

test('a tray watcher that does not answer holds up neither the window nor the server', { timeout: 180_000 }, async (t) => {
  assert.ok(watcherProgram && existsSync(watcherProgram), `PIMLO_FAKE_TRAY_WATCHER names no program: ${watcherProgram}`);
  let watcher;
  let watcherLines;
  const s = await startLauncher(t, {
    beforeLaunch: async (tmp, env) => {
      watcher = tmp.run.start(watcherProgram, ['--silent'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
      watcherLines = collectLines(watcher.stdout);
      await waitFor('the watcher to own its name', () => {
        if (watcher.status) throw new Error(`the watcher ended: ${watcher.stderrText()}`);
        return watcherLines.includes('ready');
      }, WAIT_MS, 50, { failFast: true });
    },
  });
  const launchedAt = s.startedAt;

  await waitFor(`a visible window titled "${WINDOW_TITLE}"`, async () => {
    for (const id of await s.windows()) {
      if (await s.windowTitle(id) === WINDOW_TITLE) return id;
    }
    return null;
  }, WINDOW_WAIT_MS);
  const windowAfter = now() - launchedAt;
  await waitForServer(s);
  const serverAfter = now() - launchedAt;
  t.diagnostic(`window ${Math.round(windowAfter)} ms and server ${Math.round(serverAfter)} ms after the start`);
  assert.deepEqual(watcherLines, ['ready'], 'the watcher answered before it was told to');

  const answeredAt = now();
  watcher.stdin.write('answer\n');
  const registered = await waitFor('the tray icon to register with the watcher',
    () => watcherLines.find((line) => line.startsWith('registered ')));
  const trayAfter = now() - answeredAt;
  // The item is the launcher's: the bus says whose connection registered it.
  const service = registered.split(' ')[1];
  const { stdout } = await run('/usr/bin/dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.GetConnectionUnixProcessID', `string:${service}`], { env: s.env });
  assert.equal(Number(stdout.trim().split(/\s+/).pop()), s.child.pid, `${registered}: ${stdout}`);
  t.diagnostic(`tray icon ${Math.round(trayAfter)} ms after the watcher's answer`);
});
