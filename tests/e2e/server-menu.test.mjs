// The Server menu of the real launcher under Xvfb, driven from the keyboard and read through
// the accessibility tree (AT-SPI): its items enabled by the server's state, Stop, Start and
// Restart with one server at a time, and the running server's address on the status line,
// on the clipboard and in the browser.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startLauncher, waitFor, isAlive } from './harness.mjs';
import { one, waitForObject, STATUS } from './atspi.mjs';

const LINK = { role: 'label', name: 'Server address' };
const SERVER_PID = /^launchNodeAsProcess: about to launch process with id=[1-9]\d*$/;
const ITEMS = ['Start', 'Stop', 'Restart', 'Copy Address', 'Open in Browser'];
const item = (name) => ({ role: 'menu item', name });
const isEnabled = (object) => object.states.includes('enabled');

// The server started after trace line `from`, once it answers on its port.
async function serverAfter(s, from) {
  const { line, index } = await s.waitForLine(SERVER_PID, { from, what: `a server started after trace line ${from}` });
  return { pid: Number(line.slice(line.lastIndexOf('=') + 1)), index };
}

// Opens the Server menu by its access key; returns which of its items are enabled.
async function openServerMenu(s, mainWindow) {
  await s.focus(mainWindow);
  await s.key('alt+r');
  await waitForObject(s, item('Start'), (m) => m.states.includes('showing'), 'the Server menu to open');
  const enabled = {};
  for (const name of ITEMS) enabled[name] = isEnabled(await one(s, item(name)));
  return enabled;
}

describe('the Server menu', { timeout: 180_000 }, () => {
  it('stops, starts and restarts the server, one at a time, and hands on its address', async (t) => {
    const s = await startLauncher(t, { accessibility: true });
    const mainWindow = await s.mainWindow();
    const address = `http://127.0.0.1:${s.port}`;
    const first = await serverAfter(s, 0);
    await waitForObject(s, LINK, (l) => l.description === address && l.states.includes('showing'),
      'the address link on the status line');

    // Copy Address by its shortcut, through the real clipboard.
    await s.focus(mainWindow);
    await s.key('ctrl+shift+a');
    await waitFor('the address on the clipboard', async () => (await s.clipboard()) === address);
    await waitForObject(s, STATUS, (l) => l.description.endsWith('; address copied'), 'the copy confirmed on the status line');

    assert.deepEqual(await openServerMenu(s, mainWindow),
      { Start: false, Stop: true, Restart: true, 'Copy Address': true, 'Open in Browser': true });
    await s.key('o'); // Open in Browser: straight to the browser, no alert
    await waitFor('the browser asked for the address', async () => (await s.openedUrls()).includes(address));
    assert.deepEqual(await s.windows(), [mainWindow], 'Open in Browser showed a window');

    // Stop: the server goes, the launcher stays.
    await openServerMenu(s, mainWindow);
    await s.key('t');
    const { index: stopIndex } = await s.waitForLine('stopServer: ending the server', { from: first.index + 1 });
    await waitFor('the server to end', () => !isAlive(first.pid));
    await waitForObject(s, STATUS, (l) => l.description === 'Server stopped', 'the status line to tell the stop');
    await waitForObject(s, LINK, (l) => !l.states.includes('showing'), 'the address link to go');
    assert.ok(s.running(), `Stop ended the launcher\n${s.describe()}`);
    assert.deepEqual(s.servers(), []);
    assert.deepEqual(await openServerMenu(s, mainWindow),
      { Start: true, Stop: false, Restart: true, 'Copy Address': false, 'Open in Browser': false });
    await s.key('Escape');

    // F5 starts it again, with the documented pause and trace lines.
    await s.focus(mainWindow);
    await s.key('F5');
    await s.expectInOrder(['launchPimlo: myproc is not running', '************* BEGIN runNode'], { from: stopIndex + 1 });
    const second = await serverAfter(s, stopIndex + 1);
    await waitForObject(s, LINK, (l) => l.description === address && l.states.includes('showing'), 'the link back');

    // Restart from the menu: the old server ends before the new one starts.
    await openServerMenu(s, mainWindow);
    // The first count now: the harness's waits may hold the event loop, and the timer with it.
    let most = s.servers().length;
    const counting = setInterval(() => { most = Math.max(most, s.servers().length); }, 20);
    t.after(() => clearInterval(counting));
    await s.key('r');
    const { index: restartIndex } = await s.waitForLine('restartServer: ending the server, then starting it again',
      { from: second.index + 1 });
    const endIndex = await s.expectInOrder(['************* END launchNodeAsProcess', '************* BEGIN runNode'],
      { from: restartIndex + 1 });
    const third = await serverAfter(s, endIndex + 1);
    clearInterval(counting);
    assert.ok(!isAlive(second.pid), 'the restarted server still runs');
    assert.ok(isAlive(third.pid), 'the new server is gone');
    assert.equal(most, 1, 'two servers ran at once during the restart');
    assert.equal(s.lines.filter((l) => SERVER_PID.test(l)).length, 3, s.describe());
  });
});
