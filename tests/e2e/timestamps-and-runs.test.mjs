// View ▸ Show Timestamps and where each run begins, in the real launcher under Xvfb, read through
// the accessibility tree (AT-SPI): the menu item chosen from the keyboard is checked and kept in
// the settings file while the output view's text stays the server's alone; across a Stop and a
// Start, the Errors tab's text begins each run's errors with a line naming its start and its
// server's process, and the tab counts the current run's lines.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { promises as fsp } from 'node:fs';
import path from 'node:path';
import { startLauncher, standInPrefix, waitFor } from './harness.mjs';
import { act, one, waitForObject, OUTPUT, STATUS } from './atspi.mjs';

const SERVER_PID = /^launchNodeAsProcess: about to launch process with id=([1-9]\d*)$/;
const TIMESTAMPS_ITEM = { role: 'menu item', name: 'Show Timestamps' };
const ERRORS = { role: 'text', name: 'Server errors' };
const WARNING = 'warning: the notes folder is 91% full\n';
const runLine = (pid) => `\\[Server started \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}, process ${pid}\\]\\n`;
const A_TIME = /\d\d:\d\d:\d\d\.\d{3}/;

async function openViewMenu(s, mainWindow) {
  await s.focus(mainWindow);
  await s.key('alt+w');
  return waitForObject(s, TIMESTAMPS_ITEM, (m) => m.states.includes('showing'), 'the View menu to open');
}

describe('timestamps and the runs, as the accessibility tree reads them', { timeout: 180_000 }, () => {
  it('keeps Show Timestamps out of the text, and the Errors tab begins each run with its start and process', async (t) => {
    const s = await startLauncher(t, { accessibility: true, prepare: standInPrefix({ errorsAtStart: WARNING }) });
    const mainWindow = await s.mainWindow();
    const first = await s.waitForLine(SERVER_PID, { what: 'the first server' });
    const firstPid = Number(SERVER_PID.exec(first.line)[1]);
    const before = await waitForObject(s, OUTPUT, (o) => o.text.includes('stand-in server started'), 'the server\'s first line');

    // Chosen from the keyboard: checked, kept, and no part of the text read out.
    assert.ok(!(await openViewMenu(s, mainWindow)).states.includes('checked'), 'Show Timestamps starts checked');
    await s.key('t');
    const settingsFile = path.join(s.tmp.config, 'pimlo-launcher', 'pimlo-launcher.conf');
    await waitFor('showTimestamps=1 in the settings file', async () => /^showTimestamps=1$/m.test(await fsp.readFile(settingsFile, 'utf8')));
    const item = await openViewMenu(s, mainWindow);
    assert.ok(item.states.includes('checked'), `Show Timestamps is not checked: ${item.states}`);
    await s.key('Escape');
    const output = await one(s, OUTPUT);
    assert.equal(output.text, before.text, 'the output view\'s text changed with the timestamps');
    assert.doesNotMatch(output.text, A_TIME, 'a time is in the output view\'s text');

    const errors1 = await waitForObject(s, ERRORS, (o) => o.text.length > 0, 'the first run\'s errors');
    assert.match(errors1.text, new RegExp(`^${runLine(firstPid)}${WARNING}$`));
    await one(s, { role: 'page tab', name: 'Errors (1)' });

    // A Stop and a Start: the second run's errors begin with its own line, and the count is its.
    await act(s, { role: 'menu item', name: 'Stop' }, 'Press');
    await waitForObject(s, STATUS, (l) => l.description === 'Server stopped', 'the stop on the status line');
    await act(s, { role: 'menu item', name: 'Start' }, 'Press');
    const second = await s.waitForLine(SERVER_PID, { from: first.index + 1, what: 'the second server' });
    const secondPid = Number(SERVER_PID.exec(second.line)[1]);
    assert.notEqual(secondPid, firstPid);
    const errors2 = await waitForObject(s, ERRORS, (o) => o.text.length > errors1.text.length, 'the second run\'s errors');
    assert.match(errors2.text, new RegExp(`^${runLine(firstPid)}${WARNING}${runLine(secondPid)}${WARNING}$`));
    await one(s, { role: 'page tab', name: 'Errors (1)' });
    // The output view's text is the servers' own: no divider in it.
    const after = await one(s, OUTPUT);
    assert.ok(!after.text.includes('Server started'), `a run's divider is in the output view's text:\n${after.text}`);
  });
});
