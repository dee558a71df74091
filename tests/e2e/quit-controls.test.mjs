// How the user can and cannot end the launcher from its own window.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { startLauncher, waitForServer, waitForNoServer, waitFor, run, isAlive, WINDOW_TITLE } from './harness.mjs';

const QUIT_TRACE = 'quitClicked called';
const DENY_TRACE = 'ViewController: windowShouldClose called, DENYING!!';

// Ctrl+Q on the main window; returns the question dialog once it holds the focus.
async function askToQuit(s, mainWindow) {
  const before = await s.windows();
  await s.focus(mainWindow);
  await s.key('ctrl+q');
  return s.waitForNewWindow(before, 'the quit question');
}

describe('quitting from the launcher window', { timeout: 120_000 }, () => {
  it('Ctrl+Q stops the server and asks; Escape keeps the launcher, Return ends it', async (t) => {
    const s = await startLauncher(t);
    const mainWindow = await s.mainWindow();
    const server = await waitForServer(s);

    const question = await askToQuit(s, mainWindow);
    const { index: quitIndex } = await s.waitForLine(QUIT_TRACE, { from: server.index + 1 });
    // The server is asked to stop before the question, so it goes whatever the answer.
    await waitFor('the server to end while the question is up', () => !isAlive(server.pid));
    await s.waitForLine('************* END launchNodeAsProcess', { from: quitIndex + 1 });
    assert.ok(s.running(), 'the launcher ended before the question was answered');

    await s.key('Escape');
    await s.waitForWindowGone(question, 'the quit question');
    assert.ok(s.running(), `Escape ended the launcher\n${s.describe()}`);
    assert.deepEqual(await s.windows(), [mainWindow], 'the main window should be the only one left');
    await waitForNoServer(s);

    await askToQuit(s, mainWindow);
    await s.waitForLine(QUIT_TRACE, { from: quitIndex + 1 });
    await s.key('Return');
    assert.deepEqual(await s.waitForExit(), { code: 0, signal: null }, s.describe());
    await waitForNoServer(s);
  });

  it('refuses every close request of the window manager', async (t) => {
    assert.ok(existsSync('/usr/bin/wmctrl'), '/usr/bin/wmctrl is missing: install the wmctrl package');
    const s = await startLauncher(t);
    const mainWindow = await s.mainWindow();
    const server = await waitForServer(s);

    // Once as a pager asks (WM_DELETE_WINDOW through the window manager), once by the keyboard.
    await run('/usr/bin/wmctrl', ['-c', WINDOW_TITLE], { env: s.env });
    await waitFor('the first refusal', () => s.count(DENY_TRACE) === 1);
    await s.focus(mainWindow);
    await s.key('alt+F4');
    await waitFor('the second refusal', () => s.count(DENY_TRACE) === 2);

    assert.ok(s.running(), 'the launcher ended on a close request');
    assert.deepEqual(await s.windows(), [mainWindow], 'the window should stay open, alone');
    assert.ok(isAlive(server.pid), 'a refused close stopped the server');

    // Ctrl+Q's trace marks a point after which no late refusal can still arrive.
    await askToQuit(s, mainWindow);
    const { index } = await s.waitForLine(QUIT_TRACE);
    assert.equal(s.lines.slice(0, index).filter((l) => l === DENY_TRACE).length, 2,
      `one refusal per close request\n${s.describe()}`);
    await s.key('Return');
    assert.deepEqual(await s.waitForExit(), { code: 0, signal: null }, s.describe());
    await waitForNoServer(s);
  });
});
