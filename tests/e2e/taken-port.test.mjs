// A port already taken, on the real launcher under Xvfb, read through the accessibility tree
// (AT-SPI): a listener of this test's own holds the launcher's port on 127.0.0.1 before it
// starts; the status line names this process and its id, and the status bar's Use Port N
// button sets the next free port and starts the bundled server there.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { promises as fsp, readFileSync } from 'node:fs';
import { startLauncher, waitFor } from './harness.mjs';
import { act, tree, waitForObject, STATUS } from './atspi.mjs';

const PORT_FIELD = { role: 'text', name: 'Port' };
const USE_PORT = /^Use Port ([1-9]\d*)$/;

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

// A port below Linux's range for outgoing connections (32768 on): the next ports above it must be
// free for the server to take, and an outgoing connection of anything on the machine takes the
// ports of that range one after another.
async function listenBelowTheEphemeralRange(server) {
  const first = 20000 + Math.floor(Math.random() * 10000);
  for (let port = first; port < first + 200; port += 3) {
    try {
      return await listen(server, port);
    } catch (error) {
      if (error.code !== 'EADDRINUSE') throw error;
    }
  }
  throw new Error(`no free port from ${first} on`);
}

// Whether something accepts a connection on 127.0.0.1:port.
function answers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

const settingsFile = (s) => path.join(s.tmp.config, 'pimlo-launcher', 'pimlo-launcher.conf');

describe('a taken port', { timeout: 180_000 }, () => {
  it('names the holder on the status line, and Use Port N starts the server on the next free port', async (t) => {
    const holder = net.createServer((socket) => socket.destroy());
    t.after(() => new Promise((resolve) => holder.close(() => resolve())));
    let taken;
    const s = await startLauncher(t, {
      accessibility: true,
      // The launcher's port is the one this test holds, from its first start on.
      beforeLaunch: async (tmp) => {
        taken = await listenBelowTheEphemeralRange(holder);
        const file = path.join(tmp.config, 'pimlo-launcher', 'pimlo-launcher.conf');
        await fsp.writeFile(file, (await fsp.readFile(file, 'utf8')).replace(/^port=\d+$/m, `port=${taken}`));
      },
    });
    await s.mainWindow();
    const name = readFileSync(`/proc/${process.pid}/comm`, 'utf8').trim();
    const who = `port ${taken} is in use by ${name} (process ${process.pid})`;

    // The bundled server fails on the port; the status line tells who holds it.
    await waitForObject(s, STATUS, (l) => l.description === `Server ended (exit code 1); ${who}`,
      'the status line to name the port\'s holder');
    const button = await waitFor('the Use Port N button on the status bar', async () =>
      (await tree(s)).find((n) => n.role === 'push button' && USE_PORT.test(n.name) && n.states.includes('showing')));
    const freePort = Number(USE_PORT.exec(button.name)[1]);
    assert.ok(freePort > taken, `Use Port ${freePort} is not above the taken port ${taken}`);

    await act(s, { role: 'push button', name: button.name }, 'Press');
    await waitForObject(s, STATUS, (l) => l.description.startsWith('Server running (') && l.description.endsWith(`, port ${freePort})`),
      `the server running on port ${freePort}`);
    await waitForObject(s, PORT_FIELD, (f) => f.text === String(freePort), `the port field to hold ${freePort}`);
    assert.match(await fsp.readFile(settingsFile(s), 'utf8'), new RegExp(`^port=${freePort}$`, 'm'));
    await waitFor(`something answering on 127.0.0.1:${freePort}`, () => answers(freePort));
    assert.ok(s.running(), `the launcher ended\n${s.describe()}`);
  });
});
