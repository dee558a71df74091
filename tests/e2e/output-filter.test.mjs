// The output's filter of lines in the real launcher, read through the accessibility tree
// (AT-SPI): View > Filter's field "Filter" and the lines it shows as the server writes on,
// their selection, the whole text kept beneath, Escape; View > Errors and Warnings Only over
// the server's red and yellow lines.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startLauncher, run, waitFor, standInPrefix } from './harness.mjs';
import { one, find, act, waitForObject, OUTPUT } from './atspi.mjs';

const FILTERED = { role: 'text', name: 'Filtered server output' };
const FIELD = { role: 'text', name: 'Filter' };

async function type(s, text) {
  await run('/usr/bin/xdotool', ['type', '--clearmodifiers', '--delay', '20', text], { env: s.env });
}

const tickOf = (line) => {
  const m = /^tick (\d+)$/.exec(line);
  return m ? Number(m[1]) : -1;
};

// The filtered view's lines are the output's lines that pass, in order, from the first on
// (the output may be ahead by a turn of the event loop); at least `atLeast` of them.
function assertShownLinesPass(shown, whole, passes, what) {
  const expected = whole.split('\n').filter(passes);
  const lines = shown.split('\n');
  assert.ok(lines.length <= expected.length, `${what}: more lines shown than pass:\n${shown}`);
  assert.deepEqual(lines, expected.slice(0, lines.length), `${what}: the lines shown are not the output's lines that pass`);
}

describe('the output filter, as the accessibility tree reads it', { timeout: 120_000 }, () => {
  it('shows the lines that hold the text in any case, goes on with new ones, selects only those, and Escape shows the whole output', async (t) => {
    const s = await startLauncher(t, { accessibility: true, prepare: standInPrefix({ everyMs: 40 }) });
    const mainWindow = await s.mainWindow();
    const before = await waitForObject(s, OUTPUT, (o) => o.text.includes('tick 12\n'), 'a dozen tick lines');
    const lastBefore = Math.max(...before.text.split('\n').map(tickOf));

    await s.focus(mainWindow);
    await s.key('ctrl+shift+f');
    await waitForObject(s, FIELD, (f) => f.states.includes('focused'), 'the Filter field to show and take the focus');
    await type(s, 'TICK 2');
    const passes = (line) => line.toLowerCase().includes('tick 2');
    // A line that came after the filter began shows too.
    const shown = await waitForObject(s, FILTERED, (o) => o.text.split('\n').some((line) => tickOf(line) > lastBefore && passes(line)),
      'a tick line with "tick 2" that arrived while filtered');
    assert.ok(shown.states.includes('showing'), `the filtered view is not showing: ${shown.states}`);
    const whole = await one(s, OUTPUT);
    assert.ok(!whole.states.includes('showing'), `the output view under the filtered one says it shows: ${whole.states}`);
    assertShownLinesPass(shown.text, whole.text, passes, 'filtering "TICK 2"');
    assert.ok(whole.text.includes('tick 1\n'), 'the output view\'s own text lost the lines the filter hides');

    // The keyboard on the output is on the lines shown: Select All selects those only.
    await act(s, FILTERED, 'SetFocus');
    await waitForObject(s, FILTERED, (o) => o.states.includes('focused'), 'the filtered view to take the focus');
    await s.key('ctrl+a');
    const selected = await waitForObject(s, FILTERED, (o) => o.selections.length === 1 && o.selections[0].start === 0 && o.selections[0].end > 0,
      'the filtered lines to be selected');
    assert.equal(selected.selections[0].text, selected.text.slice(0, selected.selections[0].end));
    assert.ok(selected.selections[0].text.split('\n').every(passes), `the selection holds a line the filter hides:\n${selected.selections[0].text}`);

    await s.key('ctrl+shift+f');
    await waitForObject(s, FIELD, (f) => f.states.includes('focused'), 'the Filter field to take the focus again');
    await s.key('Escape');
    await waitForObject(s, OUTPUT, (o) => o.states.includes('focused') && o.states.includes('showing') && o.text.includes('tick 1\n'),
      'the whole output back, showing, with the keyboard');
    assert.deepEqual(await find(s, FILTERED), [], 'the filtered view is still there');
  });

  it('Errors and Warnings Only shows the lines the server coloured red or yellow', async (t) => {
    const s = await startLauncher(t, { accessibility: true, prepare: standInPrefix({ everyMs: 40, colour: true }) });
    await s.mainWindow();
    await waitForObject(s, OUTPUT, (o) => o.text.includes('tick 9\n'), 'tick lines in colours');
    const item = { role: 'menu item', name: 'Errors and Warnings Only' };
    await act(s, item, 'Press');
    await waitForObject(s, item, (m) => m.states.includes('checked'), 'Errors and Warnings Only to be checked');
    // The stand-in colours tick n with SGR 31 + n % 7: red for n % 7 == 0, yellow for 2.
    const passes = (line) => [0, 2].includes(tickOf(line) % 7);
    const shown = await waitForObject(s, FILTERED, (o) => o.text.split('\n').length >= 4, 'four red or yellow lines');
    const whole = await one(s, OUTPUT);
    assertShownLinesPass(shown.text, whole.text, passes, 'Errors and Warnings Only');

    await act(s, item, 'Press');
    await waitFor('the filtered view to go once nothing filters', async () => (await find(s, FILTERED)).length === 0);
  });
});
