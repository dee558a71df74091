// A hostile page can send requests as fast as the browser lets it. Refusals
// must not flood the launcher's output view, yet none may go unaccounted.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  QUIT_LINE, startServer, buildRequest, rawRequest, pipelined, tallyRefusals, REFUSAL_SUMMARY,
} from './server-harness.mjs';

const crossSite = ['Sec-Fetch-Site: cross-site', 'Sec-Fetch-Mode: no-cors', 'Sec-Fetch-Dest: image'];
const kinds = {
  'foreign Host names': (p, i) => buildRequest('GET', `/x${i}`, [`Host: evil${i}.example:${p}`], { close: false }),
  'cross-site loads of unknown paths': (p, i) => buildRequest('GET', `/probe/${i}`, [`Host: 127.0.0.1:${p}`, ...crossSite], { close: false }),
  'cross-site quit attempts': (p) => buildRequest('POST', '/quit', [`Host: localhost:${p}`, 'X-Pimlo-Quit: 1', 'Origin: http://evil.example', 'Content-Length: 0'], { close: false }),
};
const mixed = (p, i) => Object.values(kinds)[i % 3](p, i);

// Sends `bursts` bursts of `perBurst` requests, `gapMs` apart, each burst
// down one connection; returns every answer's status.
async function flood(port, make, { bursts, perBurst, gapMs }) {
  const statuses = [];
  for (let b = 0; b < bursts; b++) {
    const requests = Array.from({ length: perBurst }, (_, j) => make(port, b * perBurst + j));
    requests.push(buildRequest('GET', '/last', [`Host: evil.example:${port}`]));
    statuses.push(...(await pipelined(port, requests)));
    await sleep(gapMs);
  }
  return statuses;
}

describe('refusal log under a flood', () => {
  const shape = { bursts: 25, perBurst: 59, gapMs: 100 };
  const total = shape.bursts * (shape.perBurst + 1);
  const floods = [
    ...Object.entries(kinds).map(([name, make]) => ({ name, make })),
    { name: 'all of these mixed', make: mixed },
  ];

  for (const { name, make } of floods) {
    it(`${total} ${name} give a line a second at most, counts adding up`, async (t) => {
      const { server, port } = await startServer(t);
      const startedAt = performance.now();
      const statuses = await flood(port, make, shape);
      assert.equal(statuses.length, total);
      assert.ok(statuses.every((s) => s === 403), `all refused: ${[...new Set(statuses)]}`);

      await server.waitFor((h) => tallyRefusals(h.lines()).count >= total, 'all refusals counted');
      const seconds = (performance.now() - startedAt) / 1000;
      const tally = tallyRefusals(server.lines());
      t.diagnostic(`${total} refusals in ${seconds.toFixed(1)} s logged as ${tally.lines} lines`);
      assert.equal(tally.count, total);
      assert.ok(tally.lines >= 2, 'first refusal alone, the rest summarised');
      assert.ok(tally.lines <= Math.ceil(seconds) + 1, `${tally.lines} lines in ${seconds.toFixed(1)} s`);
      assert.equal(server.lines().length, 1 + tally.lines, 'nothing else logged');

      // The user's own requests are still logged one by one.
      assert.equal((await rawRequest(port, buildRequest('GET', '/', [`Host: 127.0.0.1:${port}`]))).status, 200);
      await server.waitFor((h) => h.lines().at(-1) === 'GET / 200', 'own request logged');
      assert.equal(server.running, true);
      assert.equal(server.stderr, '');
    });
  }

  it('a refusal after a quiet second is logged at once as its own line; the next ones are counted', async (t) => {
    const { server, port } = await startServer(t);
    const refused = (i) => buildRequest('GET', `/r${i}`, [`Host: evil.example:${port}`]);
    const send = async (i) => assert.equal((await rawRequest(port, refused(i))).status, 403);

    await send(1);
    await server.waitFor((h) => h.lines().length === 2, 'first refusal');
    assert.equal(server.lines()[1], 'GET /r1 403');
    await send(2);
    await send(3);
    await server.waitFor((h) => h.lines().length === 3, 'summary');
    const summary = REFUSAL_SUMMARY.exec(server.lines()[2]);
    assert.ok(summary, server.lines()[2]);
    assert.deepEqual([summary[1], summary[2]], ['2', 'GET /r3 403']);

    // A quiet spell of more than a second since the summary: logged at once again.
    await sleep(1300);
    await send(4);
    await server.waitFor((h) => h.lines().length === 4, 'refusal after a quiet second');
    assert.equal(server.lines()[3], 'GET /r4 403');
  });

  it('refusals still being counted are reported before the quit line', async (t) => {
    const { server, port } = await startServer(t);
    const statuses = await flood(port, mixed, { bursts: 3, perBurst: 99, gapMs: 0 });
    assert.equal(statuses.length, 300);
    const quit = buildRequest('POST', '/quit', [`Host: 127.0.0.1:${port}`, 'X-Pimlo-Quit: 1', 'Content-Length: 0']);
    assert.equal((await rawRequest(port, quit)).status, 200);

    assert.deepEqual(await server.waitForExit(), { code: 0, signal: null });
    const lines = server.lines();
    assert.equal(lines.at(-1), QUIT_LINE);
    assert.equal(lines.filter((l) => l === QUIT_LINE).length, 1);
    assert.equal(tallyRefusals(lines).count, 300);
    assert.ok(lines.includes('POST /quit 200'));
    assert.equal(server.stderr, '');
  });
});
