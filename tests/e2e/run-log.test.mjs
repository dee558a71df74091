// A run's log on disk from the real launcher: the bundled server's standard output byte for
// byte in the run's .out, its facts in the .run once the launcher has ended by the quit line,
// and File ▸ Open Log Folder handing that folder to the desktop's URL opener.

import test from 'node:test';
import assert from 'node:assert/strict';
import { promises as fsp } from 'node:fs';
import path from 'node:path';
import {
  startLauncher, waitForServer, waitForNoServer, waitFor, request, expectEndsByItself, QUIT_LINE,
} from './harness.mjs';

// What the view shows is the server's bytes with a line feed put before each chunk: the bytes
// of the view that are left once such line feeds are taken out, and how far they reach into
// `written`; -1 if the view holds anything else.
function viewReachIn(written, view) {
  let at = 0;
  for (const c of view) {
    if (at < written.length && written[at] === c) at += 1;
    else if (c !== '\n') return -1;
  }
  return at;
}

test('a run\'s log on disk and Open Log Folder', { timeout: 120_000 }, async (t) => {
  let state;
  const s = await startLauncher(t, {
    beforeLaunch: (tmp, env) => {
      state = path.join(tmp.root, 'state');
      env.XDG_STATE_HOME = state;
    },
  });
  const folder = path.join(state, 'pimlo-launcher', 'logs');
  const mainWindow = await s.mainWindow();
  const server = await waitForServer(s); // its GET / is logged on the server's output

  const listening = `PIMLO server listening on http://127.0.0.1:${s.port}/\n`;
  const before = await s.windows();
  await s.focus(mainWindow);
  await s.key('ctrl+shift+c');
  const alert = await s.waitForNewWindow(before, 'the Copy Output alert');
  await s.key('Return');
  await s.waitForWindowGone(alert, 'the Copy Output alert');
  const view = await waitFor('the output on the clipboard', async () => {
    const clip = await s.clipboard();
    return clip.includes('GET / 200') ? clip : null;
  });

  await s.focus(mainWindow);
  await s.key('alt+f', 'o');
  const opened = await waitFor('the URL opener to be called', async () => {
    const urls = await s.openedUrls();
    return urls.length ? urls : null;
  });
  assert.deepEqual(opened, [`file://${folder}/`]);

  const watcher = s.watchForNewWindows(await s.windows());
  const answer = await request(s.port, 'POST', '/quit', { 'X-Pimlo-Quit': '1' });
  assert.equal(answer.status, 200);
  await expectEndsByItself(s, watcher);
  await waitForNoServer(s);

  // Nothing is waited for past the launcher's end: it has left the log complete.
  const names = (await fsp.readdir(folder)).sort();
  assert.equal(names.length, 3, `not one run's files: ${names.join(', ')}`);
  const stem = names[0].slice(0, names[0].indexOf('.'));
  assert.match(stem, /^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d$/);
  assert.deepEqual(names, [`${stem}.err`, `${stem}.out`, `${stem}.run`]);

  const written = await fsp.readFile(path.join(folder, `${stem}.out`), 'latin1');
  assert.ok(written.startsWith(listening), `the .out does not begin with the listening line: ${JSON.stringify(written)}`);
  assert.ok(written.endsWith(QUIT_LINE + '\n'), `the .out does not end with the quit line: ${JSON.stringify(written)}`);
  const reach = viewReachIn(written, Buffer.from(view, 'utf8').toString('latin1'));
  assert.ok(reach > listening.length, `the view ${JSON.stringify(view)} is not the .out's ${JSON.stringify(written)}`);
  // After what the view showed at the copy: only what the server logs and its last line.
  assert.match(written.slice(reach), /^(?:[^\n]*\n)*\*\*PIMLO QUIT BY USER\*\*\n$/);
  assert.equal(await fsp.readFile(path.join(folder, `${stem}.err`), 'latin1'), '');

  const facts = await fsp.readFile(path.join(folder, `${stem}.run`), 'utf8');
  const command = `/usr/bin/node pimlo-server --dir ${s.tmp.home} --port ${s.port} --configdir '${s.tmp.home}/Library/Application Support/pimlo'`;
  assert.match(facts, new RegExp(`^start: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\\n`
    + `command: ${escaped(command)}\\n`
    + `port: ${s.port}\\n`
    + `process: ${server.pid}\\n`
    + `end: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\\n`
    + 'exit code: 0\\n$'), facts);
});

function escaped(text) {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}
