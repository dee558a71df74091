// The window on a small screen at a large scale: 1280×800 (the desktop's Xvfb) at 2× is 640×400
// logical, less than the window's own minimum of 640×420. The window, its frame included, fits
// the screen as it opens, and so does the smallest size it asks the window manager for.

import test from 'node:test';
import assert from 'node:assert/strict';
import { promises as fsp } from 'node:fs';
import path from 'node:path';
import { startLauncher, launcherPath, waitFor, run } from './harness.mjs';

const SCREEN = { width: 1280, height: 800 };

async function xprop(s, id, property) {
  const { stdout } = await run('/usr/bin/xprop', ['-id', id, property], { env: s.env });
  return stdout;
}

// The client area's size on the screen, in pixels.
async function clientGeometry(s, id) {
  const { stdout } = await run('/usr/bin/xdotool', ['getwindowgeometry', '--shell', id], { env: s.env });
  const value = (name) => Number(new RegExp(`^${name}=(-?\\d+)$`, 'm').exec(stdout)[1]);
  return { width: value('WIDTH'), height: value('HEIGHT') };
}

test('on a small screen at 2x the window and its minimum fit the screen', { timeout: 120_000 }, async (t) => {
  const s = await startLauncher(t, {
    async prepare(tmp) {
      const wrapper = path.join(tmp.root, 'launcher-at-2x');
      await fsp.writeFile(wrapper, `#!/bin/sh\nexport QT_SCALE_FACTOR=2\nexec '${launcherPath()}' "$@"\n`, { mode: 0o755 });
      return wrapper;
    },
  });
  const mainWindow = await s.mainWindow();

  // The window manager has framed the window once it gives its frame's extents.
  const extents = await waitFor('the window manager to frame the window', async () => {
    const match = /=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)/.exec(await xprop(s, mainWindow, '_NET_FRAME_EXTENTS'));
    return match ? { left: +match[1], right: +match[2], top: +match[3], bottom: +match[4] } : null;
  });
  const frameWidth = extents.left + extents.right;
  const frameHeight = extents.top + extents.bottom;

  await t.test('the smallest size the window asks for fits the screen, frame included', async () => {
    const hints = await xprop(s, mainWindow, 'WM_NORMAL_HINTS');
    const minimum = /minimum size: (\d+) by (\d+)/.exec(hints);
    assert.ok(minimum, `no minimum size in:\n${hints}`);
    assert.ok(+minimum[1] + frameWidth <= SCREEN.width, `minimum width ${minimum[1]} + frame ${frameWidth}`);
    assert.ok(+minimum[2] + frameHeight <= SCREEN.height, `minimum height ${minimum[2]} + frame ${frameHeight}`);
  });

  await t.test('the window, frame included, is no larger than the screen', async () => {
    // Where it goes is the window manager's; its size is the launcher's, fitted again once the
    // frame is known: wait for that rather than read it once.
    let last;
    await waitFor('the framed window to fit the screen', async () => {
      const g = await clientGeometry(s, mainWindow);
      last = { width: g.width + frameWidth, height: g.height + frameHeight };
      return last.width <= SCREEN.width && last.height <= SCREEN.height;
    }).catch((error) => {
      throw new Error(`${error.message}: the frame is ${last.width}x${last.height}`);
    });
  });
});
