// The window from the keyboard, read through the accessibility tree (AT-SPI) of the real
// launcher as a screen reader reads it: the window opens with the keyboard on the output, Tab
// and Return press a button, closing the find bar gives the keyboard back to the output, the
// port field's name, and Help > About.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { promises as fsp, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startLauncher, waitFor, run, standInPrefix } from './harness.mjs';
import { one, find, act, tree, waitForObject, describeTree, OUTPUT } from './atspi.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
// The version the project's CMake file gives, which About must tell.
const VERSION = /project\(\s*\S+\s+VERSION\s+(\d+\.\d+\.\d+)/.exec(readFileSync(path.join(repoRoot, 'CMakeLists.txt'), 'utf8'))[1];

const PORT_FIELD = { role: 'text', name: 'Port' };
const FIND_FIELD = { role: 'text', name: 'Find text' };
const button = (name) => ({ role: 'push button', name });

const isFocused = (object) => object.states.includes('focused');

async function waitForFocus(s, query, what = `${query.role} "${query.name}" to have the keyboard focus`) {
  return waitForObject(s, query, isFocused, what);
}

// Sends text to the focused window as typed keys.
async function type(s, text) {
  await run('/usr/bin/xdotool', ['type', '--clearmodifiers', '--delay', '20', text], { env: s.env });
}

async function settingsText(s) {
  return fsp.readFile(path.join(s.tmp.config, 'pimlo-launcher', 'pimlo-launcher.conf'), 'utf8');
}

describe('the window from the keyboard, as the accessibility tree reads it', { timeout: 180_000 }, () => {
  it('the window opens with the keyboard on the output, where a stray key edits nothing', async (t) => {
    const s = await startLauncher(t, { accessibility: true, prepare: standInPrefix({}) });
    const mainWindow = await s.mainWindow();
    await s.focus(mainWindow);
    await waitForFocus(s, OUTPUT, 'the output view to have the keyboard focus at start');
    await type(s, '5');
    await s.key('BackSpace');
    await type(s, '9');
    // The keys reached the window: Ctrl+F after them opens the find bar.
    await s.key('ctrl+f');
    await waitForFocus(s, FIND_FIELD, 'the find field to show and take the focus');
    assert.equal((await one(s, PORT_FIELD)).text, String(s.port), 'a stray key edited the port');
  });

  it('Tab moves to a button and Return presses it', async (t) => {
    const s = await startLauncher(t, { accessibility: true, prepare: standInPrefix({}) });
    const mainWindow = await s.mainWindow();
    await s.focus(mainWindow);
    await act(s, PORT_FIELD, 'SetFocus');
    await waitForFocus(s, PORT_FIELD);

    const newPort = s.port === 8642 ? 8643 : 8642;
    await s.key('ctrl+a');
    await type(s, String(newPort));
    await waitForObject(s, PORT_FIELD, (f) => f.text === String(newPort), `the port field to hold ${newPort}`);
    assert.doesNotMatch(await settingsText(s), new RegExp(`port=${newPort}`), 'typing alone set the port');

    await s.key('Tab');
    await waitForFocus(s, button('Set Port'));
    assert.ok(!isFocused(await one(s, PORT_FIELD)), 'the port field kept the focus');
    await s.key('Return');
    await waitFor(`port=${newPort} in the settings file`, async () => (await settingsText(s)).includes(`port=${newPort}\n`));

    // Three more: the folder's button, Launch PIMLO, Copy Output; Return shows the copy alert,
    // and Return there answers it.
    for (const name of ['Choose PIMLO Folder', 'Launch PIMLO', 'Copy Output']) {
      await s.key('Tab');
      await waitForFocus(s, button(name));
    }
    const before = await s.windows();
    await s.key('Return');
    const alert = await s.waitForNewWindow(before, 'the Copy Output alert');
    await s.key('Return');
    await s.waitForWindowGone(alert, 'the Copy Output alert');
  });

  it('Ctrl+F opens the find bar and Escape gives the keyboard back to the output', async (t) => {
    const s = await startLauncher(t, { accessibility: true, prepare: standInPrefix({}) });
    const mainWindow = await s.mainWindow();
    await waitForObject(s, OUTPUT, (o) => o.text.includes('stand-in server started'), 'the server\'s first line in the output');
    await s.focus(mainWindow);
    await act(s, OUTPUT, 'SetFocus');
    await waitForFocus(s, OUTPUT);

    for (const how of ['the field', 'a button of the bar']) {
      await s.key('ctrl+f');
      await waitForFocus(s, FIND_FIELD, 'the find field to show and take the focus');
      if (how === 'a button of the bar') {
        await s.key('Tab');
        await waitForFocus(s, button('Previous'));
      }
      await s.key('Escape');
      await waitForFocus(s, OUTPUT, `the output view to have the focus after Escape in ${how}`);
      const port = await one(s, PORT_FIELD);
      assert.ok(!isFocused(port), `the port field took the focus after Escape in ${how}`);
      assert.deepEqual(port.selections, [], `the port field's text was selected after Escape in ${how}`);
      const field = await one(s, FIND_FIELD);
      assert.ok(!field.states.includes('showing'), `the find bar still shows after Escape in ${how}`);
    }
  });

  it('names the port field "Port", and the find bar\'s clear button and outcome', async (t) => {
    const s = await startLauncher(t, { accessibility: true, prepare: standInPrefix({}) });
    await s.mainWindow();
    const field = await one(s, PORT_FIELD, 'the port field named "Port"');
    assert.equal(field.text, String(s.port));
    const all = await tree(s);
    assert.deepEqual(all.filter((n) => n.name === 'Port label'), [], 'an object is still named "Port label"');

    const bar = all.filter((n) => n.name === 'Find in output');
    assert.equal(bar.length, 1, `one find bar:\n${await describeTree(s)}`);
    const inBar = all.filter((n) => n.path.length > bar[0].path.length
      && bar[0].path.every((step, i) => n.path[i] === step));
    const unnamed = inBar.filter((n) => n.name === '' && n.role !== 'filler' && n.role !== 'panel');
    assert.deepEqual(unnamed, [], 'objects of the find bar without a name');
    assert.ok(inBar.some((n) => n.role === 'push button' && n.name === 'Clear find text'), 'the clear button\'s name');
    assert.ok(inBar.some((n) => n.role === 'label' && n.name === 'Find result'), 'the outcome\'s name while it says nothing');
  });

  it('Help > About shows the name, the version and the licence', async (t) => {
    const s = await startLauncher(t, { accessibility: true, prepare: standInPrefix({}) });
    const mainWindow = await s.mainWindow();
    await s.focus(mainWindow);
    const before = await s.windows();
    // The menu by its access key, the item by its own.
    await s.key('alt+h');
    await waitForObject(s, { role: 'menu item', name: 'About PIMLO Launcher' }, (m) => m.states.includes('showing'),
      'the Help menu to open');
    await s.key('a');
    const about = await s.waitForNewWindow(before, 'the About dialog');
    const labels = await waitFor('the About dialog\'s texts', async () => {
      const found = await find(s, { role: 'label', within: 'About PIMLO Launcher' });
      return found.length >= 2 ? found : null;
    });
    const texts = labels.map((l) => l.name).join('\n');
    assert.ok(labels.some((l) => l.name === 'PIMLO Launcher'), `no name in:\n${texts}`);
    assert.match(texts, new RegExp(`Version ${VERSION.replaceAll('.', '\\.')}`));
    assert.match(texts, /All rights reserved\./);
    assert.match(texts, /No licence has been chosen yet\./);
    await s.key('Return');
    await s.waitForWindowGone(about, 'the About dialog');
  });
});
