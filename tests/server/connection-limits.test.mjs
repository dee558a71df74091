// Local processes hoarding connections must not lock the user out, and no
// connection may hold its slot for ever doing nothing.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { execFileSync } from 'node:child_process';
import { startServer, buildRequest, rawRequest, WAIT_BOUND_MS } from './server-harness.mjs';

// Generous: the user must be answered, and a stall of the old kind lasted a
// minute. The measured time is reported.
const ANSWER_BOUND_MS = 5000;
const WANTED_CONNECTIONS = 3000;
// Enough to outnumber the server's own bound on connections several times.
const FEWEST_CONNECTIONS = 1000;

// How many more descriptors this process may open, keeping a margin.
function descriptorBudget() {
  const limit = execFileSync('sh', ['-c', 'ulimit -n'], { encoding: 'utf8' }).trim();
  if (limit === 'unlimited') return Infinity;
  const fdDir = fs.existsSync('/proc/self/fd') ? '/proc/self/fd' : '/dev/fd';
  return Number(limit) - fs.readdirSync(fdDir).length - 200;
}

const budget = descriptorBudget();
const holdCount = Math.min(WANTED_CONNECTIONS, budget);
const tooFewFds = holdCount < FEWEST_CONNECTIONS &&
  `only ${budget} file descriptors to spare (ulimit -n); need ${FEWEST_CONNECTIONS}`;

// What each hoarding connection does once connected.
const behaviours = {
  silent() {},
  halfRequest(socket, port) { socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`); },
  idleKeepAlive(socket, port) { socket.write(buildRequest('GET', '/', [`Host: 127.0.0.1:${port}`], { close: false })); },
};

// Opens `count` connections that behave as told, optionally opening a new
// one whenever one is dropped (bounded by `maxOpens`), until stop().
function hoard(port, { count, behave, reconnect = false, maxOpens = count * 5 }) {
  const open = new Set();
  let opens = 0;
  let dropped = 0;
  let stopped = false;

  function connectOne() {
    opens++;
    return new Promise((resolve) => {
      const socket = net.connect({ host: '127.0.0.1', port });
      open.add(socket);
      socket.on('connect', () => { behave(socket, port); resolve(); });
      socket.on('data', () => {});
      socket.on('error', () => resolve());
      socket.on('close', () => {
        open.delete(socket);
        dropped++;
        resolve();
        if (reconnect && !stopped && opens < maxOpens) connectOne();
      });
    });
  }

  return {
    async fill() {
      for (let i = 0; i < count; i += 200) {
        await Promise.all(Array.from({ length: Math.min(200, count - i) }, connectOne));
      }
    },
    stop() {
      stopped = true;
      for (const socket of open) socket.destroy();
    },
    get stats() { return { open: open.size, opens, dropped }; },
  };
}

function serverDescriptors(server) {
  try {
    return fs.readdirSync(`/proc/${server.child.pid}/fd`).length;
  } catch {
    return null;
  }
}

describe('hoarded connections', { skip: tooFewFds }, () => {
  const floods = [
    { name: 'connections that send nothing', behave: behaviours.silent },
    { name: 'requests whose headers never end', behave: behaviours.halfRequest },
    { name: 'keep-alive connections left idle', behave: behaviours.idleKeepAlive },
    { name: 'connections that come straight back when dropped', behave: behaviours.silent, reconnect: true },
  ];

  for (const { name, behave, reconnect } of floods) {
    it(`${holdCount} ${name}: the user is still answered`, async (t) => {
      const { server, port } = await startServer(t);
      const attack = hoard(port, { count: holdCount, behave, reconnect });
      t.after(() => attack.stop());
      await attack.fill();

      const times = [];
      for (let i = 0; i < 5; i++) {
        const started = performance.now();
        const res = await rawRequest(port, buildRequest('GET', '/', [`Host: 127.0.0.1:${port}`]));
        times.push(performance.now() - started);
        assert.equal(res.status, 200);
      }
      const fds = serverDescriptors(server);
      const { opens, dropped } = attack.stats;
      t.diagnostic(`answered in ${times.map((ms) => ms.toFixed(0)).join(', ')} ms; ` +
        `${opens} opened, ${dropped} dropped by the server; server holds ${fds ?? '?'} descriptors`);
      assert.ok(Math.max(...times) < ANSWER_BOUND_MS, `answered in ${times.map((ms) => ms.toFixed(0))} ms`);
      assert.ok(dropped > 0, 'the oldest idle connections were dropped to make room');
      if (fds !== null) assert.ok(fds < holdCount / 2, `server holds ${fds} descriptors`);
      assert.equal(server.running, true);
      attack.stop();
      assert.equal(server.stderr, '');
    });
  }
});

// Connections that never complete a request, or sit idle after one, are
// closed by the server within a bounded time; none is cut off at once.
describe('idle time-outs', { concurrency: true }, () => {
  const drip = (socket) => {
    socket.write('GET / HTTP/1.1\r\n');
    const timer = setInterval(() => socket.write('X-Drip: 1\r\n'), 500);
    socket.on('close', () => clearInterval(timer));
  };
  const cases = [
    { name: 'a connection that sends nothing', behave: behaviours.silent, answer: /^HTTP\/1\.1 408 / },
    { name: 'a request whose headers never end', behave: behaviours.halfRequest, answer: /^HTTP\/1\.1 408 / },
    { name: 'headers trickling in a line every half second', behave: drip, answer: /^HTTP\/1\.1 408 / },
    { name: 'a keep-alive connection left idle after a request', behave: behaviours.idleKeepAlive, answer: /^HTTP\/1\.1 200 [^]*<\/html>\n$/ },
  ];

  for (const { name, behave, answer } of cases) {
    it(`${name} is closed by the server`, async (t) => {
      const { port } = await startServer(t);
      const result = await new Promise((resolve) => {
        const socket = net.connect({ host: '127.0.0.1', port });
        let data = '';
        let started;
        let closedByServer = false;
        const bound = setTimeout(() => socket.destroy(), WAIT_BOUND_MS);
        socket.setEncoding('utf8');
        socket.on('connect', () => { started = performance.now(); behave(socket, port); });
        socket.on('data', (d) => { data += d; });
        socket.on('end', () => { closedByServer = true; });
        socket.on('error', () => { closedByServer = true; });
        socket.on('close', () => {
          clearTimeout(bound);
          resolve({ data, closedByServer, ms: performance.now() - started });
        });
      });
      t.diagnostic(`closed after ${result.ms.toFixed(0)} ms`);
      assert.ok(result.closedByServer, `still open after ${WAIT_BOUND_MS} ms`);
      assert.ok(result.ms >= 1000, `closed after only ${result.ms.toFixed(0)} ms`);
      assert.match(result.data, answer);
      assert.equal(result.data.match(/^HTTP\/1\.1 /gm).length, 1, 'one answer only');
    });
  }
});
