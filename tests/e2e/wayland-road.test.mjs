// One run on a Wayland desktop, with no X display at all: the launcher is a Wayland client of a
// headless compositor, shows the server's output, hands the address to the desktop's opener once
// the launch alert is confirmed, copies the output, asks before it quits, and ends by itself on
// the server's quit line. A second start brings the running window to the front with the
// activation token the desktop gave it. Driven through the accessibility tree's actions; on sway
// keys come from a virtual keyboard.
//
// weston's headless backend has no seat: no keyboard, so no key reaches any window, no client
// can own or read the clipboard, and there is no xdg-activation; those steps run on sway.

import test from 'node:test';
import assert from 'node:assert/strict';
import { promises as fsp, readFileSync } from 'node:fs';
import path from 'node:path';
import {
  startLauncher, launcherPath, waitForNoServer, waitFor, within, run, request, isAlive, WAIT_MS, QUIT_LINE,
  WINDOW_TITLE,
  startAgain, HANDED_OVER,
} from './harness.mjs';
import { one, find, act, waitForObject, OUTPUT } from './atspi.mjs';
import { activationToken, waylandGlobals } from '../../testing/wayland-client.mjs';

const APP_ID = 'org.pimlo.Launcher';
const LAUNCH_TRACE = /^launchNodeAsProcess: about to launch process with id=([1-9]\d*)$/;
const LAUNCH_ALERT = 'PIMLO seems to be already running, launching browser:';
const QUIT_QUESTION = 'Quit PIMLO Launcher?';

// The desktop's opener, standing in for xdg-open: records the address, and whether an
// activation token reached it (it must not: a token serves once, for the launcher's window).
function recordingOpener(tmp) {
  tmp.openerTokens = path.join(tmp.root, 'opener-tokens.txt');
  return fsp.writeFile(path.join(tmp.bin, 'xdg-open'), [
    '#!/bin/sh',
    `printf '%s\\n' "$*" >> '${tmp.openedUrls}'`,
    `printf '%s\\n' "\${XDG_ACTIVATION_TOKEN-none}" >> '${tmp.openerTokens}'`,
    '',
  ].join('\n'), { mode: 0o755 });
}

async function expectHandOver(s, extraEnv) {
  const second = startAgain(s, { env: extraEnv });
  const status = await within(second.exited, WAIT_MS);
  assert.ok(status, `the second launcher still runs after ${WAIT_MS} ms: ${second.trace().join(' | ')}`);
  assert.deepEqual(status, { code: 0, signal: null });
  assert.deepEqual(second.trace(), [HANDED_OVER], 'the second launcher did more than hand over');
}

// sway's view of its windows, through its IPC socket.
async function swayWindows(s) {
  const { stdout } = await run('/usr/bin/swaymsg', ['-t', 'get_tree', '--raw'], { env: s.env });
  const found = [];
  const walk = (node, workspace) => {
    const here = node.type === 'workspace' ? node.name : workspace;
    if (node.pid) found.push({ ...node, workspace: here });
    for (const child of [...(node.nodes ?? []), ...(node.floating_nodes ?? [])]) walk(child, here);
  };
  walk(JSON.parse(stdout), null);
  return found;
}

async function launcherWindow(s) {
  return waitFor('the launcher\'s window in sway\'s tree', async () => {
    const mine = (await swayWindows(s)).filter((w) => w.pid === s.child.pid && w.name === WINDOW_TITLE);
    return mine.length === 1 ? mine[0] : null;
  });
}

// The accessibility tree's alert that shows `text`, and its buttons.
async function alertShowing(s, text, what) {
  return one(s, { role: 'label', name: text }, what);
}

async function press(s, button, what) {
  await one(s, { role: 'push button', name: button }, what);
  await act(s, { role: 'push button', name: button }, 'Press');
  await waitFor(`${what} to close`, async () => (await find(s, { role: 'push button', name: button })).length === 0);
}

async function waitForServerFrom(s, from) {
  const { line, index } = await s.waitForLine(LAUNCH_TRACE, { from, what: 'the server pid in the trace' });
  const pid = Number(LAUNCH_TRACE.exec(line)[1]);
  await waitFor(`the server to answer GET / on port ${s.port}`,
    async () => (await request(s.port, 'GET', '/')).status === 200);
  return { pid, index };
}

// Keys reach a window only through sway's virtual keyboard, and a key pressed while the
// keyboard is being attached can be lost: a shortcut that brought up no dialog is sent again.
async function shortcutShowingADialog(s, keys, what) {
  for (let attempt = 1; ; attempt++) {
    await s.key(keys);
    try {
      return await waitFor(what, async () => (await find(s, { role: 'dialog' })).length > 0, 5000);
    } catch (err) {
      if (attempt >= 3) throw err;
    }
  }
}

// Everything the accessibility tree shows inside `dialog`, its texts and names.
async function dialogContents(s, dialog) {
  const inside = (o) => o.path.length > dialog.path.length && dialog.path.every((step, i) => o.path[i] === step);
  return (await find(s, {})).filter(inside).map((o) => o.text ?? o.name).join('\n');
}

for (const compositor of ['weston', 'sway']) {
  test(`one run on Wayland (${compositor}, headless)`, { timeout: 150_000 }, async (t) => {
    const s = await startLauncher(t, { accessibility: true, desktop: compositor, prepare: async (tmp) => {
      await recordingOpener(tmp);
      return launcherPath();
    } });
    const onSway = compositor === 'sway';
    const address = `http://127.0.0.1:${s.port}`;

    await t.test('the launcher is a Wayland client: Qt\'s Wayland plugin, no X display', async () => {
      assert.equal(s.env.DISPLAY, undefined);
      await one(s, { role: 'frame', name: WINDOW_TITLE }, 'the launcher window');
      const maps = readFileSync(`/proc/${s.child.pid}/maps`, 'utf8');
      assert.match(maps, /libqwayland-(generic|egl)\.so/, 'Qt\'s Wayland platform plugin is not loaded');
      assert.doesNotMatch(maps, /libqxcb\.so/, 'Qt\'s X11 platform plugin is loaded');
      if (onSway) {
        // The compositor knows the window by the desktop file's name: its icon and entry follow.
        const window = await launcherWindow(s);
        assert.equal(window.app_id, APP_ID);
        assert.equal(window.shell, 'xdg_shell');
      }
    });

    const server = await waitForServerFrom(s, 0);

    await t.test('the output view shows what the server writes', async () => {
      await waitForObject(s, OUTPUT,
        (o) => o.text.includes(`PIMLO server listening on ${address}/`) && o.text.includes('GET / 200'),
        'the listening line and the request line in the output view');
    });

    await t.test('a second start hands over to the running launcher', async () => {
      if (!onSway) {
        // weston offers no xdg-activation, so the token is none it made; the launcher hands it
        // on all the same, and it must not reach the opener below.
        assert.ok(!(await waylandGlobals(s.env)).includes('xdg_activation_v1'), 'weston offers xdg-activation now');
        await expectHandOver(s, { XDG_ACTIVATION_TOKEN: 'token-from-the-desktop' });
        assert.ok(s.running(), 'the first launcher ended');
        return;
      }
      // Another workspace takes the focus, so that coming back shows.
      await run('/usr/bin/swaymsg', ['workspace', 'number', '2'], { env: s.env });
      await waitFor('the launcher window to lose the focus', async () => !(await launcherWindow(s)).focused);

      // Without a token the compositor keeps the focus where the user put it.
      await expectHandOver(s);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      assert.equal((await launcherWindow(s)).focused, false, 'the window took the focus without a token');

      // With the token the desktop made for the second start, the running window comes to the front.
      const token = await activationToken(s.env, { appId: APP_ID });
      assert.ok(token, 'sway gave no activation token');
      await expectHandOver(s, { XDG_ACTIVATION_TOKEN: token });
      await waitFor('the launcher window to take the focus', async () => (await launcherWindow(s)).focused);
      assert.equal((await launcherWindow(s)).workspace, '1');
      assert.equal((await swayWindows(s)).length, 1, 'a second window came up');
      assert.deepEqual(s.servers().map((p) => p.pid), [server.pid], 'the second start started a server');
    });

    await t.test('Launch PIMLO: the alert first, then the address goes to the desktop\'s opener', async () => {
      await act(s, { role: 'push button', name: 'Launch PIMLO' }, 'Press');
      await s.expectInOrder([
        'launchPimlo: myproc is already running',
        'button: launchPimlo: NODE already running, opening URL',
      ], { from: server.index + 1 });
      await alertShowing(s, LAUNCH_ALERT, 'the launch alert');
      assert.deepEqual(await s.openedUrls(), [], 'the URL was opened before the alert was confirmed');
      await press(s, 'OK', 'the launch alert');
      const opened = await waitFor('the URL opener to be called', async () => {
        const urls = await s.openedUrls();
        return urls.length ? urls : null;
      });
      assert.deepEqual(opened, [address]);
      assert.deepEqual((await fsp.readFile(s.tmp.openerTokens, 'utf8')).split('\n').filter(Boolean), ['none'],
        'the activation token reached the opener');
      assert.ok(isAlive(server.pid), 'Launch PIMLO stopped the running server');
    });

    await t.test('Copy Output shows the output in an alert', async () => {
      if (onSway) {
        // By the keyboard shortcut: a key's serial is what lets a client set the selection.
        await shortcutShowingADialog(s, 'ctrl+shift+c', 'the Copy Output alert');
      } else {
        await act(s, { role: 'push button', name: 'Copy Output' }, 'Press');
      }
      const alert = await waitFor('the Copy Output alert', async () => {
        const dialogs = await find(s, { role: 'dialog' });
        return dialogs.length === 1 ? dialogs[0] : null;
      });
      assert.ok(alert.states.includes('showing'), `the alert is not showing: ${alert.states}`);
      const shown = await dialogContents(s, alert);
      assert.ok(shown.includes(`PIMLO server listening on ${address}/`), `the alert lacks the output: ${shown.slice(0, 2000)}`);
      await press(s, 'OK', 'the Copy Output alert');
    });

    await t.test('the clipboard holds the output', { skip: onSway ? false : 'weston headless has no seat: no client can own or read the clipboard' }, async () => {
      const view = (await one(s, OUTPUT)).text;
      const clip = await waitFor('the output on the clipboard', async () => {
        const text = await s.clipboard();
        return text.includes('GET / 200') ? text : null;
      });
      const listening = `PIMLO server listening on ${address}/`;
      assert.ok(clip.indexOf(listening) !== -1 && clip.indexOf(listening) < clip.indexOf('GET / 200'),
        `clipboard lacks the listening line before the request line: ${JSON.stringify(clip)}`);
      assert.ok(view.startsWith(clip) || clip.startsWith(view), 'the clipboard is not the output view\'s text');
      assert.ok(s.running(), 'the launcher ended after Copy Output');
    });

    await t.test('the compositor\'s close request is refused', { skip: onSway ? false : 'weston headless has no way to ask a window to close' }, async () => {
      await run('/usr/bin/swaymsg', [`[pid=${s.child.pid}] kill`], { env: s.env });
      await s.waitForLine('ViewController: windowShouldClose called, DENYING!!');
      assert.ok(s.running(), 'the launcher ended on a close request');
      assert.ok(isAlive(server.pid), 'a refused close stopped the server');
    });

    await t.test('Quit stops the server and asks; Cancel keeps the launcher', async () => {
      // The menu item runs the question before it answers the accessibility call.
      await act(s, { role: 'menu item', name: 'Quit' }, 'Press', { noReply: true });
      await s.waitForLine('quitClicked called', { from: server.index + 1 });
      await alertShowing(s, QUIT_QUESTION, 'the quit question');
      await waitFor('the server to end while the question is up', () => !isAlive(server.pid));
      assert.ok(s.running(), 'the launcher ended before the question was answered');
      await press(s, 'Cancel', 'the quit question');
      assert.ok(s.running(), `Cancel ended the launcher\n${s.describe()}`);
      await waitForNoServer(s);
    });

    await t.test('Launch PIMLO starts the server again; its quit line ends the launcher by itself', async () => {
      const from = s.lines.length;
      await act(s, { role: 'push button', name: 'Launch PIMLO' }, 'Press');
      await s.waitForLine('launchPimlo: myproc is not running', { from });
      const again = await waitForServerFrom(s, from);
      assert.notEqual(again.pid, server.pid);

      const answer = await request(s.port, 'POST', '/quit', { 'X-Pimlo-Quit': '1' });
      assert.equal(answer.status, 200);
      await s.waitForLine(QUIT_LINE, { from: again.index + 1 });
      // No question on this way: one would wait for an answer, and the launcher would not end.
      assert.deepEqual(await s.waitForExit(), { code: 0, signal: null }, s.describe());
      assert.equal(s.count('quitClicked called'), 1, 'the quit line took the Quit menu\'s path');
      await waitForNoServer(s);
    });
  });
}
