// Server ▸ Restart When It Fails in the real launcher under Xvfb, read through the accessibility
// tree (AT-SPI): chosen from the keyboard it is checked and kept in the settings file, a server
// that fails is started again after the wait the status line counts down, and Stop calls a
// waiting restart off.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { promises as fsp } from 'node:fs';
import path from 'node:path';
import { startLauncher, standInPrefix } from './harness.mjs';
import { one, waitForObject, STATUS } from './atspi.mjs';

const SERVER_PID = /^launchNodeAsProcess: about to launch process with id=([1-9]\d*)$/;
const RESTART_ITEM = { role: 'menu item', name: 'Restart When It Fails' };

async function openServerMenu(s, mainWindow) {
  await s.focus(mainWindow);
  await s.key('alt+r');
  await waitForObject(s, RESTART_ITEM, (m) => m.states.includes('showing'), 'the Server menu to open');
}

describe('Restart When It Fails', { timeout: 180_000 }, () => {
  it('starts a server that failed again after the wait, and Stop calls the next restart off', async (t) => {
    const s = await startLauncher(t, { accessibility: true, prepare: standInPrefix({}) });
    const mainWindow = await s.mainWindow();
    const first = await s.waitForLine(SERVER_PID, { what: 'the first server' });

    await openServerMenu(s, mainWindow);
    assert.ok(!(await one(s, RESTART_ITEM)).states.includes('checked'), 'Restart When It Fails starts checked');
    await s.key('w');
    await s.waitForLine('restartWhenItFails: on', { from: first.index + 1 });
    const settings = await fsp.readFile(path.join(s.tmp.config, 'pimlo-launcher', 'pimlo-launcher.conf'), 'utf8');
    assert.match(settings, /^restartOnFailure=1$/m);
    await openServerMenu(s, mainWindow);
    assert.ok((await one(s, RESTART_ITEM)).states.includes('checked'), 'Restart When It Fails is not checked');
    await s.key('Escape');

    // The server fails; the next one starts after a second's wait and the start's pause.
    const endWith = path.join(s.tmp.resources, 'end-with');
    await fsp.writeFile(endWith, '3');
    await waitForObject(s, STATUS, (l) => l.description === 'Server ended (exit code 3); restarting in 1 s',
      'the status line to count the wait down');
    await fsp.rm(endWith);
    const second = await s.waitForLine(SERVER_PID, { from: first.index + 1, what: 'the restarted server' });
    await s.expectInOrder(['launchWorkerDidFinish: restart 1 of the server that failed', '************* BEGIN runNode'],
      { from: first.index + 1 });
    const pid = Number(SERVER_PID.exec(second.line)[1]);
    await waitForObject(s, STATUS, (l) => l.description === `Server running (process ${pid}, port ${s.port})`,
      'the restarted server to run');

    // It fails again soon after: the wait doubles, and Stop calls the restart off.
    await fsp.writeFile(endWith, '3');
    await waitForObject(s, STATUS, (l) => l.description === 'Server ended (exit code 3); restarting in 2 s',
      'the status line to count the longer wait down');
    await openServerMenu(s, mainWindow);
    await s.key('t');
    await s.waitForLine('stopServer: the restart is called off', { from: second.index + 1 });
    await waitForObject(s, STATUS, (l) => l.description === 'Server stopped', 'the status line to tell the stop');
    assert.deepEqual(s.servers(), []);
  });
});
