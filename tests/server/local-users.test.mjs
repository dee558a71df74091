// Only the user running the server may use it: another account on the same
// machine must neither read the page nor make it quit.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  QUIT_LINE, startServer, buildRequest, rawRequest, runClient, clientCommand, tallyRefusals,
  REFUSED_CONNECTION,
} from './server-harness.mjs';

const NOBODY = 65534;

// Why requests as another user cannot be made here, or null if they can.
function otherUserUnavailable() {
  if (process.getuid() !== 0) return 'needs root to act as another user';
  const [file, ...args] = clientCommand(NOBODY);
  const probe = spawnSync(file, [...args, '127.0.0.1', '1', ''], { encoding: 'utf8', timeout: 10000 });
  if (probe.error || probe.status !== 0) {
    return `cannot run ${process.execPath} as uid ${NOBODY} via setpriv: ${probe.error?.message ?? probe.stderr.trim()}`;
  }
  return null;
}

describe('other local users', { skip: process.platform !== 'linux' && 'owner of a peer is only known on Linux' }, () => {
  const cleanups = [];
  let server;
  let port;
  let noOtherUser;
  before(async () => {
    noOtherUser = otherUserUnavailable();
    ({ server, port } = await startServer((fn) => cleanups.push(fn)));
  });
  after(() => Promise.all(cleanups.map((fn) => fn())));

  const getPage = (p) => buildRequest('GET', '/', [`Host: 127.0.0.1:${p}`]);
  const quit = (p) => buildRequest('POST', '/quit', [`Host: 127.0.0.1:${p}`, 'X-Pimlo-Quit: 1', 'Content-Length: 0']);
  // An IPv6 socket reaching our IPv4 address shows up in the other table.
  const mapped = '::ffff:127.0.0.1';
  const cases = [
    { name: 'the same user reads the page', request: getPage, status: 200 },
    { name: 'the same user on an IPv6 socket reads the page', host: mapped, request: getPage, status: 200 },
    { name: 'another user reads the page', asUser: NOBODY, request: getPage },
    { name: 'another user on an IPv6 socket reads the page', asUser: NOBODY, host: mapped, request: getPage },
    { name: 'another user asks to quit', asUser: NOBODY, request: quit },
    { name: 'another user asks to quit on an IPv6 socket', asUser: NOBODY, host: mapped, request: quit },
  ];

  for (const c of cases) {
    const other = c.asUser !== undefined;
    it(`${c.name}: ${other ? 'connection dropped unanswered' : `answered ${c.status}`}`, async (t) => {
      if (other && noOtherUser) {
        t.skip(noOtherUser);
        return;
      }
      const before = server.lines().length;
      const { answer, error } = await runClient({ asUser: c.asUser, host: c.host, port, text: c.request(port) });
      if (other) {
        assert.equal(answer, '', 'nothing sent back');
        assert.notEqual(error, 'timeout', 'dropped, not left hanging');
        await server.waitFor((h) => tallyRefusals(h.lines().slice(before)).count >= 1, 'refusal logged');
      } else {
        assert.equal(error, null);
        assert.match(answer, new RegExp(`^HTTP/1\\.1 ${c.status} `));
        await server.waitFor((h) => h.lines().length > before, 'request logged');
        assert.deepEqual(server.lines().slice(before), [`GET / ${c.status}`]);
      }
      assert.equal(server.running, true);
    });
  }

  it('names the other user in the log, and a flood of them is summarised', async (t) => {
    if (noOtherUser) {
      t.skip(noOtherUser);
      return;
    }
    const logged = server.lines().map((l) => REFUSED_CONNECTION.exec(l)?.[1]).filter(Boolean);
    assert.ok(logged.includes(`another local user (uid ${NOBODY})`), JSON.stringify(server.lines()));

    const before = server.lines().length;
    const startedAt = performance.now();
    const count = 40;
    const results = await Promise.all(Array.from({ length: count }, () =>
      runClient({ asUser: NOBODY, port, text: getPage(port) })));
    assert.ok(results.every((r) => r.answer === ''), 'every one dropped');
    await server.waitFor((h) => tallyRefusals(h.lines().slice(before)).count >= count, 'all counted');
    const seconds = (performance.now() - startedAt) / 1000;
    const tally = tallyRefusals(server.lines().slice(before));
    t.diagnostic(`${count} refused connections in ${seconds.toFixed(1)} s logged as ${tally.lines} lines`);
    assert.equal(tally.count, count);
    assert.ok(tally.lines <= Math.ceil(seconds) + 1, `${tally.lines} lines in ${seconds.toFixed(1)} s`);
  });

  it('is still running and serves its own user after all of the above', async () => {
    const res = await rawRequest(port, getPage(port));
    assert.equal(res.status, 200);
    assert.ok(!server.stdout.includes(QUIT_LINE));
    assert.equal(server.stderr, '');
  });
});
