// What a person sees of the server and its output, read through the accessibility tree
// (AT-SPI) of the real launcher: the status line, Find in output, Save Output, Follow Output
// and its pause, and coloured output.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { promises as fsp } from 'node:fs';
import path from 'node:path';
import { startLauncher, waitForServer, waitFor, run, request, standInPrefix } from './harness.mjs';
import { one, find, act, waitForObject, OUTPUT, STATUS } from './atspi.mjs';

const LAUNCH_TRACE = /^launchNodeAsProcess: about to launch process with id=([1-9]\d*)$/;

const statusIs = (text) => (label) => label.description === text;

async function waitForStatus(s, text) {
  return waitForObject(s, STATUS, statusIs(text), `the status line to read "${text}"`);
}

// Sends text to the focused window as typed keys.
async function type(s, text) {
  await run('/usr/bin/xdotool', ['type', '--clearmodifiers', '--delay', '20', text], { env: s.env });
}

async function focusOutput(s) {
  await act(s, OUTPUT, 'SetFocus');
  await waitForObject(s, OUTPUT, (o) => o.states.includes('focused'), 'the output view to take the focus');
}

describe('the status line, as the accessibility tree reads it', { timeout: 120_000 }, () => {
  const endings = [
    {
      how: 'the server exits with status 3',
      end: (s) => fsp.writeFile(path.join(s.tmp.resources, 'end-with'), '3'),
      status: 'Server ended (exit code 3)',
    },
    {
      how: 'the server is sent SIGTERM from outside',
      end: (s, pid) => process.kill(pid, 'SIGTERM'),
      status: 'Server ended (signal SIGTERM)',
    },
  ];
  for (const ending of endings) {
    it(`reads starting, running with pid and port, then "${ending.status}" when ${ending.how}`, async (t) => {
      const s = await startLauncher(t, { accessibility: true, prepare: standInPrefix({}) });
      // The launcher pauses 2 s before it starts the server; meanwhile it says so.
      await waitForStatus(s, 'Server starting…');
      const { line } = await s.waitForLine(LAUNCH_TRACE, { what: 'the server pid in the trace' });
      const pid = Number(LAUNCH_TRACE.exec(line)[1]);
      await waitForStatus(s, `Server running (process ${pid}, port ${s.port})`);
      const output = await one(s, OUTPUT);
      assert.match(output.text, /stand-in server started with --dir /, 'the stand-in server did not run as pimlo-server');

      await ending.end(s, pid);
      const label = await waitForStatus(s, ending.status);
      assert.ok(label.states.includes('showing'), `the status line is not showing: ${label.states}`);
    });
  }
});

describe('the output tools, as the accessibility tree reads them', { timeout: 120_000 }, () => {
  it('Find selects each word that occurs as it is typed and says "No matches" for one that does not', async (t) => {
    const s = await startLauncher(t, { accessibility: true });
    const mainWindow = await s.mainWindow();
    await waitForServer(s);
    await request(s.port, 'GET', '/');
    const text = (await waitForObject(s, OUTPUT, (o) => o.text.split('GET / 200').length === 3,
      'two "GET / 200" lines in the output')).text;
    const first = text.indexOf('GET / 200');
    const second = text.indexOf('GET / 200', first + 1);

    await s.focus(mainWindow);
    await s.key('ctrl+f');
    await waitForObject(s, { role: 'text', name: 'Find text' }, (f) => f.states.includes('focused'),
      'the find field to show and take the focus');

    // Each row: what is typed, how often Return is pressed after it (typing finds the first
    // match, Return the next), what ends up selected.
    const searches = [
      { query: 'listening', returns: 0, selected: { start: text.indexOf('listening'), text: 'listening' } },
      { query: 'GET / 200', returns: 0, selected: { start: first, text: 'GET / 200' } },
      { query: 'GET / 200', returns: 1, selected: { start: second, text: 'GET / 200' } },
      { query: 'no-such-word-here', returns: 1, selected: null },
    ];
    for (const { query, returns, selected } of searches) {
      // From the start of the output each time: a fresh view position does not depend on the row before.
      await focusOutput(s);
      await s.key('ctrl+Home');
      await s.key('ctrl+f');
      await waitForObject(s, { role: 'text', name: 'Find text' }, (f) => f.states.includes('focused'),
        'the find field to take the focus');
      await s.key('ctrl+a');
      await type(s, query);
      await waitForObject(s, { role: 'text', name: 'Find text' }, (f) => f.text === query, `the find field to hold "${query}"`);
      for (let i = 0; i < returns; i++) await s.key('Return');

      if (selected) {
        const view = await waitForObject(s, OUTPUT,
          (o) => o.selections.length === 1 && o.selections[0].start === selected.start,
          `the output's selection to start at ${selected.start} after searching "${query}" ${returns} time(s)`);
        assert.deepEqual(view.selections[0], { start: selected.start, end: selected.start + selected.text.length, text: selected.text });
        assert.equal(view.text, text, 'the output changed during the search');
        assert.deepEqual(await find(s, { role: 'label', name: 'No matches', within: 'Find in output' }), [],
          `"No matches" shows although "${query}" was found`);
      } else {
        await one(s, { role: 'label', name: 'No matches', within: 'Find in output' }, 'the find bar\'s "No matches"');
        const view = await one(s, OUTPUT);
        // Ctrl+Home left nothing selected, and a failed search selects nothing.
        assert.deepEqual(view.selections, [], `a failed search for "${query}" selected something`);
      }
    }
  });

  it('Save Output writes exactly the text the view holds', async (t) => {
    const s = await startLauncher(t, { accessibility: true });
    const mainWindow = await s.mainWindow();
    await waitForServer(s);
    const expectedListening = `PIMLO server listening on http://127.0.0.1:${s.port}/`;
    const output = await waitForObject(s, OUTPUT, (o) => o.text.includes('GET / 200'), 'the request line in the output');

    const target = path.join(s.tmp.root, 'saved', 'server output.txt');
    await fsp.mkdir(path.dirname(target), { recursive: true });
    const before = await s.windows();
    await s.focus(mainWindow);
    await s.key('ctrl+s');
    await s.waitForNewWindow(before, 'the Save Output dialog');
    const dialog = await one(s, { role: 'dialog', name: 'Save Output' }, 'the Save Output dialog');
    assert.ok(dialog.states.includes('showing'), `the dialog is not showing: ${dialog.states}`);
    // The file name field takes the keys: replace the proposed name with a full path.
    await s.key('ctrl+a');
    await type(s, target);
    await s.key('Return');

    const saved = await waitFor(`the output saved at ${target}`, async () => {
      try { return await fsp.readFile(target, 'utf8'); } catch { return null; }
    });
    await waitFor('the Save Output dialog to close', async () => (await find(s, { role: 'dialog', name: 'Save Output' })).length === 0);
    const now = await one(s, OUTPUT);
    assert.equal(now.text, output.text, 'the output changed while saving');
    assert.equal(saved, now.text);
    assert.ok(saved.includes(`${expectedListening}\n`), `no listening line in the saved file:\n${saved}`);
  });

  it('Follow Output keeps the end in view; off, the view stays put; on again, it returns to the end', async (t) => {
    const s = await startLauncher(t, { accessibility: true, prepare: standInPrefix({ everyMs: 50 }) });
    await s.mainWindow();
    await s.waitForLine(LAUNCH_TRACE, { what: 'the server pid in the trace' });

    // The vertical bar is the one taller than wide, once the output overflows the view.
    const isVertical = (b) => b.states.includes('showing') && b.extents.height > b.extents.width;
    const vertical = async () => (await find(s, { role: 'scroll bar', within: OUTPUT.name })).filter(isVertical);
    const bar = async (what, accept) => {
      let last;
      try {
        return await waitFor(what, async () => {
          const found = await vertical();
          last = found;
          return found.length === 1 && accept(found[0].value) ? found[0].value : null;
        });
      } catch (err) {
        err.message += `\nlast vertical scroll bar read: ${JSON.stringify(last)}\n${s.describe()}`;
        throw err;
      }
    };
    // The maximum grows with each line; following, the value is read after the maximum and matches it.
    const atEnd = (v) => v.current >= v.maximum;
    const follow = { role: 'menu item', name: 'Follow Output' };

    // Following: for as long as the output grows by some lines, every read finds the end.
    const start = await bar('the output to overflow the view', (v) => v.maximum > 0);
    assert.ok(atEnd(start), `the view does not follow: ${JSON.stringify(start)}`);
    let seen = start;
    while (seen.maximum < start.maximum + 10) {
      seen = await bar('another read of the vertical scroll bar', () => true);
      assert.ok(atEnd(seen), `the view fell behind the output: ${JSON.stringify(seen)}`);
    }

    // Off (Edit > Follow Output), then to the start of the output.
    assert.ok((await one(s, follow)).states.includes('checked'), 'Follow Output starts unchecked');
    await act(s, follow, 'Press');
    await waitForObject(s, follow, (m) => !m.states.includes('checked'), 'Follow Output to be unchecked');
    await focusOutput(s);
    await s.key('ctrl+Home');
    const top = await bar('the view to scroll to the top', (v) => v.current === 0);
    let still = top;
    while (still.maximum < top.maximum + 20) {
      still = await bar('another read of the vertical scroll bar', () => true);
      assert.equal(still.current, 0, `the view moved while not following: ${JSON.stringify(still)}`);
    }

    // On again: back to the end, and following.
    await act(s, follow, 'Press');
    await waitForObject(s, follow, (m) => m.states.includes('checked'), 'Follow Output to be checked');
    const back = await bar('the view to return to the end', (v) => v.current > 0 && atEnd(v));
    seen = back;
    while (seen.maximum < back.maximum + 10) {
      seen = await bar('another read of the vertical scroll bar', () => true);
      assert.ok(atEnd(seen), `the view does not follow again: ${JSON.stringify(seen)}`);
    }
  });

  it('coloured output reads as shown, and reading older lines pauses following until Jump to end', async (t) => {
    const s = await startLauncher(t, { accessibility: true, prepare: standInPrefix({ everyMs: 50, colour: true }) });
    await s.mainWindow();
    await s.waitForLine(LAUNCH_TRACE, { what: 'the server pid in the trace' });
    const output = await waitForObject(s, OUTPUT, (o) => /\ntick 3\n/.test(o.text), 'three coloured ticks in the output');
    assert.ok(!output.text.includes('\x1b'), `an escape byte in the text read out: ${JSON.stringify(output.text.slice(0, 200))}`);
    assert.ok(!/\[3\dm|\[0m/.test(output.text), `a sequence's text in the text read out: ${JSON.stringify(output.text.slice(0, 200))}`);

    const isVertical = (b) => b.states.includes('showing') && b.extents.height > b.extents.width;
    const bar = (what, accept) => waitFor(what, async () => {
      const found = (await find(s, { role: 'scroll bar', within: OUTPUT.name })).filter(isVertical);
      return found.length === 1 && accept(found[0].value) ? found[0].value : null;
    });
    const jump = { role: 'push button', name: 'Jump to end' };
    await bar('the output to overflow the view', (v) => v.maximum > 0 && v.current >= v.maximum);

    // To the first line: following pauses (Follow Output stays checked) and the button shows.
    await focusOutput(s);
    await s.key('ctrl+Home');
    const top = await bar('the view to scroll to the top', (v) => v.current === 0);
    await waitForObject(s, jump, (b) => b.states.includes('showing'), 'the Jump to end button to show');
    assert.ok((await one(s, { role: 'menu item', name: 'Follow Output' })).states.includes('checked'), 'Follow Output was turned off');
    let still = top;
    while (still.maximum < top.maximum + 10) {
      still = await bar('another read of the vertical scroll bar', () => true);
      assert.equal(still.current, 0, `the view moved while the user read the first line: ${JSON.stringify(still)}`);
    }

    // The button: back to the end, following again, the button gone.
    await act(s, jump, 'Press');
    const back = await bar('the view to return to the end', (v) => v.current > 0 && v.current >= v.maximum);
    let seen = back;
    while (seen.maximum < back.maximum + 10) {
      seen = await bar('another read of the vertical scroll bar', () => true);
      assert.ok(seen.current >= seen.maximum, `the view does not follow again: ${JSON.stringify(seen)}`);
    }
    assert.deepEqual((await find(s, jump)).filter((b) => b.states.includes('showing')), [], 'the button still shows');
  });
});
