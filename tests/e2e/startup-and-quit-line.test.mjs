// A whole run without the browser: the launcher starts the bundled server,
// shows its output, and ends by itself when the server says the user quit.

import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import {
  startLauncher, waitForServer, waitForNoServer, waitFor, request, isAlive, commandLine,
  bundledPimloDir, expectEndsByItself, QUIT_LINE,
} from './harness.mjs';

test('start-up, output capture and the quit line', { timeout: 120_000 }, async (t) => {
  // The launcher looks in /usr/bin first; the expected trace names that node.
  assert.ok(existsSync('/usr/bin/node'), '/usr/bin/node is missing: install Debian\'s nodejs package');

  const s = await startLauncher(t);
  const mainWindow = await s.mainWindow();
  const pimloDir = bundledPimloDir();

  await t.test('traces the start-up steps in order', async () => {
    await s.expectInOrder([
      `DidLoad: pathToPimlo=[${pimloDir}]`,
      '************* BEGIN runNode',
      `launchNodeAsProcess: pathToPimlo= ${pimloDir}`,
      '************* END runNode',
      'viewDidLoad: myproc is nil',
      '************* BEGIN launchNodeAsProcess',
      'findPathToACommand: Path to [node] = [/usr/bin/node]',
      'launchNodeAsProcess: Found open at [/usr/bin/node]',
      `homeDir= ${s.tmp.home}`,
      'launchNodeAsProcess: about to launch process with id=0',
    ]);
  });

  const server = await waitForServer(s);

  await t.test('starts the server with the home folder and the configured port', async () => {
    const argv = commandLine(server.pid);
    assert.ok(argv, `traced server pid ${server.pid} is not running\n${s.describe()}`);
    assert.deepEqual(argv.slice(1), [
      'pimlo-server', '--dir', s.tmp.home, '--port', String(s.port),
      '--configdir', `${s.tmp.home}/Library/Application Support/pimlo`,
    ]);
    const page = await request(s.port, 'GET', '/');
    assert.equal(page.status, 200);
    assert.match(page.body, /<title>PIMLO<\/title>/);
  });

  await t.test('Copy Output shows the output, then puts all of it on the clipboard', async () => {
    const before = await s.windows();
    await s.focus(mainWindow);
    await s.key('ctrl+shift+c');
    const alert = await s.waitForNewWindow(before, 'the Copy Output alert');
    await s.key('Return');
    await s.waitForWindowGone(alert, 'the Copy Output alert');
    const listening = `PIMLO server listening on http://127.0.0.1:${s.port}/`;
    // The GET / above was logged by the server after its listening line.
    const text = await waitFor('the output on the clipboard', async () => {
      const clip = await s.clipboard();
      return clip.includes('GET / 200') ? clip : null;
    });
    assert.ok(text.indexOf(listening) !== -1 && text.indexOf(listening) < text.indexOf('GET / 200'),
      `clipboard lacks the listening line before the request line: ${JSON.stringify(text)}`);
    assert.ok(s.running(), 'the launcher ended after Copy Output');
  });

  await t.test('a quit request to the server ends the launcher by itself', async () => {
    const watcher = s.watchForNewWindows(await s.windows());
    const answer = await request(s.port, 'POST', '/quit', { 'X-Pimlo-Quit': '1' });
    assert.equal(answer.status, 200);
    await s.waitForLine(QUIT_LINE, { from: server.index + 1 });
    await expectEndsByItself(s, watcher);
    await waitForNoServer(s);
    assert.equal(isAlive(server.pid), false);
  });
});
