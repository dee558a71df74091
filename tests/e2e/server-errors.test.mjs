// The server's standard error as a person meets it, read through the accessibility tree of the
// real launcher: no Errors tab while the server writes none; once a failing server wrote some,
// the tab "Errors (N)" in front with exactly that text; the output view as before; and the same
// bytes on the launcher's own standard error.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { promises as fsp } from 'node:fs';
import path from 'node:path';
import { startLauncher, standInPrefix } from './harness.mjs';
import { act, find, waitForObject, OUTPUT } from './atspi.mjs';

const LAUNCH_TRACE = /^launchNodeAsProcess: about to launch process with id=([1-9]\d*)$/;
const ERRORS = { role: 'text', name: 'Server errors' };
const output0 = (found) => { assert.equal(found.length, 1); return found[0]; };
const ERRORS_TEXT = 'TypeError: Cannot read properties of undefined\n    at main (pimlo-server:12:5)\nNode.js v18\n';
// The pane's text after the launcher's line that begins the run's errors, null without it.
const afterRunLine = (text, pid) => {
  const line = new RegExp(`^\\[Server started \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}, process ${pid}\\]\\n`);
  return line.test(text) ? text.replace(line, '') : null;
};

describe('the errors pane, as the accessibility tree reads it', { timeout: 120_000 }, () => {
  it('appears in front with the count of lines and the exact text once a failing server wrote errors', async (t) => {
    const s = await startLauncher(t, { accessibility: true, prepare: standInPrefix({ errorsAtEnd: ERRORS_TEXT }) });
    const { line } = await s.waitForLine(LAUNCH_TRACE, { what: 'the server pid in the trace' });
    const pid = Number(LAUNCH_TRACE.exec(line)[1]);
    const before = await waitForObject(s, OUTPUT, (o) => o.text.includes('stand-in server started'), 'the server\'s first line');
    // No errors yet: neither the pane nor its tab is there to be read.
    const pageTabs = async () => (await find(s, { role: 'page tab' })).filter((tab) => tab.states.includes('showing'));
    assert.deepEqual(await pageTabs(), [], 'a tab shows before the server wrote to standard error');
    assert.equal((await find(s, ERRORS)).filter((o) => o.states.includes('showing')).length, 0);

    await fsp.writeFile(path.join(s.tmp.resources, 'end-with'), '1');

    const errors = await waitForObject(s, ERRORS, (o) => o.states.includes('showing') && afterRunLine(o.text, pid) === ERRORS_TEXT,
      'the errors pane in front with the server\'s errors');
    assert.equal(afterRunLine(errors.text, pid), ERRORS_TEXT);
    const tabs = await pageTabs();
    assert.deepEqual(tabs.map((tab) => tab.name), ['Output', 'Errors (3)']);
    assert.ok(!output0(await find(s, OUTPUT)).states.includes('showing'), 'the output view is still in front');
    // The output view holds standard output only, as it did.
    const output = output0(await find(s, OUTPUT));
    assert.ok(output.text.startsWith(before.text), 'the output view lost text');
    assert.ok(!output.text.includes('TypeError'), 'standard error reached the output view');
    assert.match(output.text, /stand-in server ending with exit code 1/);
    // Whatever read the launcher's standard error got the same bytes.
    assert.ok(s.child.stderrText().includes(ERRORS_TEXT), `the launcher's stderr:\n${s.child.stderrText()}`);

    // Its tab brings the output back to the front.
    await act(s, { role: 'page tab', name: 'Output' }, 'Press');
    await waitForObject(s, OUTPUT, (o) => o.states.includes('showing'), 'the output view in front again');
    assert.ok(!output0(await find(s, ERRORS)).states.includes('showing'), 'the errors pane stays in front');
  });
});
