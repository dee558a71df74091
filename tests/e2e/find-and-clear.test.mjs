// Find as you type and Clear Output in the real launcher under Xvfb, read through the
// accessibility tree (AT-SPI): the find bar's outcome counts the matches of what is typed, the
// keys step through them and wrap at either end, and a text that is nowhere says so; Edit ▸ Clear
// Output empties the view in front, the output or the errors, and leaves the other as it was.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { promises as fsp } from 'node:fs';
import path from 'node:path';
import { startLauncher, standInPrefix, run, waitFor } from './harness.mjs';
import { act, find, one, waitForObject, OUTPUT } from './atspi.mjs';

const ERRORS = { role: 'text', name: 'Server errors' };
const FIND_FIELD = { role: 'text', name: 'Find text' };
const FIND_BAR = 'Find in output';

async function type(s, text) {
  await run('/usr/bin/xdotool', ['type', '--clearmodifiers', '--delay', '20', text], { env: s.env });
}

// The stand-in writes the text to its standard output ('out') or standard error ('err').
async function say(s, stream, text) {
  const file = path.join(s.tmp.resources, `say-${stream}`);
  await fsp.writeFile(`${file}.part`, text);
  await fsp.rename(`${file}.part`, file);
}

// Waits until the find bar's outcome label reads `expected`; the failure lists its labels.
async function waitForOutcome(s, expected) {
  let labels = [];
  try {
    return await waitFor(`the find bar to say "${expected}"`, async () => {
      labels = await find(s, { role: 'label', within: FIND_BAR });
      return labels.find((l) => l.name === expected && l.states.includes('showing'));
    });
  } catch (err) {
    err.message += `\nthe find bar's labels: ${JSON.stringify(labels.map((l) => l.name))}\n${s.describe()}`;
    throw err;
  }
}

const occurrences = (text, word) => {
  const at = [];
  for (let i = text.indexOf(word); i >= 0; i = text.indexOf(word, i + 1)) at.push(i);
  return at;
};

describe('find and clear, as the accessibility tree reads them', { timeout: 180_000 }, () => {
  it('Find counts the matches as it is typed, steps through them both ways with wrapping, and says "No matches" for a text that is nowhere', async (t) => {
    const s = await startLauncher(t, { accessibility: true, prepare: standInPrefix({}) });
    const mainWindow = await s.mainWindow();
    await waitForObject(s, OUTPUT, (o) => o.text.includes('stand-in server started'), 'the server\'s first line');
    const LINES = 'lantern lit in hall 1\nhall 2 dark\nlantern lit in hall 3\nlantern out in hall 4\nlantern lit in hall 5\n';
    await say(s, 'out', LINES);
    const { text } = await waitForObject(s, OUTPUT, (o) => o.text.includes(LINES), 'the lantern lines in the output');
    const at = occurrences(text, 'lantern');
    const total = at.length;
    assert.equal(total, 4, `the output holds "lantern" ${total} times:\n${text}`);

    // From the start of the output: the search begins where the view's cursor is.
    await s.focus(mainWindow);
    await act(s, OUTPUT, 'SetFocus');
    await waitForObject(s, OUTPUT, (o) => o.states.includes('focused'), 'the output view to take the focus');
    await s.key('ctrl+Home');
    await s.key('ctrl+f');
    await waitForObject(s, FIND_FIELD, (f) => f.states.includes('focused'), 'the find field to show and take the focus');
    await type(s, 'lantern');
    await waitForObject(s, FIND_FIELD, (f) => f.text === 'lantern', 'the find field to hold "lantern"');

    // Each row: the key pressed in the find field (none: what typing found), the match it reaches.
    const steps = [
      { key: null, match: 1 },
      { key: 'shift+F3', match: total },
      { key: 'shift+Return', match: total - 1 },
      { key: 'Return', match: total },
      { key: 'F3', match: 1 },
    ];
    for (const { key, match } of steps) {
      if (key) await s.key(key);
      await waitForOutcome(s, `${match} of ${total}`);
      const start = at[match - 1];
      const view = await waitForObject(s, OUTPUT, (o) => o.selections.length === 1 && o.selections[0].start === start,
        `match ${match} selected after ${key ?? 'typing'}`);
      assert.deepEqual(view.selections[0], { start, end: start + 'lantern'.length, text: 'lantern' });
    }

    await s.key('ctrl+a');
    await type(s, 'lanterns');
    await waitForObject(s, FIND_FIELD, (f) => f.text === 'lanterns', 'the find field to hold "lanterns"');
    await waitForOutcome(s, 'No matches');
    assert.equal((await one(s, OUTPUT)).text, text, 'the output changed during the search');
  });

  it('Clear Output empties the view in front, output or errors, keeps the other, and shows what comes after alone', async (t) => {
    const WARNING = 'warning: the notes folder is 91% full\n';
    const s = await startLauncher(t, { accessibility: true, prepare: standInPrefix({ errorsAtStart: WARNING }) });
    const mainWindow = await s.mainWindow();
    await say(s, 'out', 'before the clear\n');
    await waitForObject(s, OUTPUT, (o) => o.text.includes('stand-in server started') && o.text.includes('before the clear\n'),
      'the server\'s lines before the clear');
    const errorsBefore = await waitForObject(s, ERRORS, (o) => o.text.endsWith(WARNING), 'the server\'s warning in the errors');
    await one(s, { role: 'page tab', name: 'Errors (1)' });

    // The Output tab in front: the output empties, the errors stay.
    await waitForObject(s, OUTPUT, (o) => o.states.includes('showing'), 'the output view in front');
    await s.focus(mainWindow);
    await s.key('ctrl+shift+k');
    await waitForObject(s, OUTPUT, (o) => o.text === '', 'the output view to be empty');
    assert.equal((await one(s, ERRORS)).text, errorsBefore.text, 'the errors changed with a clear of the output');
    await one(s, { role: 'page tab', name: 'Errors (1)' });
    await say(s, 'out', 'after the clear\n');
    await waitForObject(s, OUTPUT, (o) => o.text.includes('after the clear'), 'the line written after the clear');
    // The output view puts a line feed before each chunk, the first one of an empty view too.
    const AFTER = '\nafter the clear\n';
    assert.equal((await one(s, OUTPUT)).text, AFTER, 'the output after the clear is not that chunk alone');

    // The Errors tab in front: the errors empty and count from nothing, the output stays.
    await act(s, { role: 'page tab', name: 'Errors (1)' }, 'Press');
    await waitForObject(s, ERRORS, (o) => o.states.includes('showing'), 'the errors view in front');
    await s.focus(mainWindow);
    await s.key('ctrl+shift+k');
    await waitForObject(s, ERRORS, (o) => o.text === '', 'the errors view to be empty');
    await one(s, { role: 'page tab', name: 'Errors (0)' });
    assert.equal((await one(s, OUTPUT)).text, AFTER, 'the output changed with a clear of the errors');
    await say(s, 'err', 'error after the clear\n');
    await waitForObject(s, ERRORS, (o) => o.text.includes('error after the clear'), 'the error written after the clear');
    assert.equal((await one(s, ERRORS)).text, 'error after the clear\n', 'the errors after the clear are not that line alone');
    await one(s, { role: 'page tab', name: 'Errors (1)' });
  });
});
