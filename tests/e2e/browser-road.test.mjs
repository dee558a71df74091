// One run as a user lives it: the launcher hands the server's address to the
// desktop, the page is used in a real browser, and quitting there ends the launcher.

import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, promises as fsp } from 'node:fs';
import path from 'node:path';
import {
  startLauncher, waitForServer, waitForNoServer, waitFor, within, processesMatching, stopFound, isAlive, expectEndsByItself,
  QUIT_LINE,
} from './harness.mjs';

const CHROMIUM = '/usr/bin/chromium';

async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch (err) {
    throw new Error(`playwright-core is not installed (run npm ci at the repository root): ${err.message}`);
  }
}

// Debian's Chromium, headless, in a profile of its own that dies with the test.
async function startBrowser(s) {
  assert.ok(existsSync(CHROMIUM), `${CHROMIUM} is missing: install Debian's chromium package`);
  const { chromium } = await loadPlaywright();
  const profile = path.join(s.tmp.root, 'chromium-profile');
  const home = path.join(s.tmp.root, 'chromium-home');
  await fsp.mkdir(home, { recursive: true });
  const asRoot = process.getuid?.() === 0;
  // Whatever close() left behind is found by the profile folder in its command line.
  s.onCleanup(async () => {
    for (const { pid } of processesMatching(profile)) await stopFound(pid);
  });
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: !asRoot,
    env: { PATH: '/usr/bin:/bin', HOME: home, LANG: 'C.UTF-8' },
    timeout: 30_000,
    args: [
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // Only this machine's loopback server is visited; no proxy may be in the way.
      '--no-proxy-server',
      ...(asRoot ? ['--no-sandbox'] : []),
    ],
  });
  // A hung close must not hold up teardown; the kill above follows it.
  s.onCleanup(() => within(context.close().catch(() => {}), 10_000));
  return context;
}

test('Launch PIMLO opens the running server in the browser, whose Quit ends the launcher',
  { timeout: 150_000 }, async (t) => {
    const s = await startLauncher(t);
    const mainWindow = await s.mainWindow();
    const server = await waitForServer(s);
    const address = `http://127.0.0.1:${s.port}`;

    const before = await s.windows();
    await s.focus(mainWindow);
    await s.key('ctrl+l');
    await s.expectInOrder([
      'launchPimlo: myproc is already running',
      'button: launchPimlo: NODE already running, opening URL',
    ], { from: server.index + 1 });
    const alert = await s.waitForNewWindow(before, 'the already-running alert');
    // The address goes to the desktop only once the user has read the alert.
    assert.deepEqual(await s.openedUrls(), [], 'the URL was opened before the alert was confirmed');
    await s.key('Return');
    await s.waitForWindowGone(alert, 'the already-running alert');
    const opened = await waitFor('the URL opener to be called', async () => {
      const urls = await s.openedUrls();
      return urls.length ? urls : null;
    });
    assert.deepEqual(opened, [address]);
    assert.ok(isAlive(server.pid), 'Launch PIMLO stopped the running server');

    const context = await startBrowser(s);
    const page = context.pages()[0] ?? await context.newPage();
    await page.goto(opened[0], { timeout: 20_000 });
    assert.equal(await page.title(), 'PIMLO');

    const watcher = s.watchForNewWindows(await s.windows());
    await page.click('#file-menu', { timeout: 10_000 });
    await page.click('#quit', { timeout: 10_000 });
    await page.waitForSelector('#quit-message', { timeout: 20_000 });
    assert.match(await page.textContent('#quit-message'), /PIMLO has quit/);

    await s.waitForLine(QUIT_LINE, { from: server.index + 1 });
    await expectEndsByItself(s, watcher);
    await waitForNoServer(s);
    assert.deepEqual(await s.openedUrls(), [address], 'the address was handed to the desktop more than once');
  });
