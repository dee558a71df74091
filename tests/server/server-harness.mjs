// Helpers for driving the real pimlo-server script as a child process.
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SERVER_DIR = path.resolve(here, '../../resources/pimlo/pimlo-resources');
export const SERVER_SCRIPT = path.join(SERVER_DIR, 'pimlo-server');
export const QUIT_LINE = '**PIMLO QUIT BY USER**';

// Upper bound for waiting on the server; a hang fails the test instead of
// stalling the run. Not a performance limit.
export const WAIT_BOUND_MS = 15000;

const live = new Set();
// Backstop: never leave a server behind, even if a test forgets or crashes.
process.on('exit', () => {
  for (const child of live) child.kill('SIGKILL');
});

export async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve, reject) => {
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', resolve);
  });
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

export function listeningLine(port) {
  return `PIMLO server listening on http://127.0.0.1:${port}/`;
}

// Spawns `node pimlo-server ...args` from the resources folder, as the
// launcher does. `owner` is a test context or a function that registers a
// cleanup; either way a server still running when the test ends is killed.
export function spawnServer(owner, args) {
  const onCleanup = typeof owner === 'function' ? owner : (fn) => owner.after(fn);
  const child = spawn(process.execPath, [SERVER_SCRIPT, ...args], {
    cwd: SERVER_DIR,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  live.add(child);

  const state = { stdout: '', stderr: '', exit: null };
  const watchers = new Set();
  const poke = () => { for (const w of [...watchers]) w(); };

  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { state.stdout += d; poke(); });
  child.stderr.on('data', (d) => { state.stderr += d; poke(); });

  // 'close' waits for both pipes to hit EOF, so all output is in by then.
  const exited = new Promise((resolve) => {
    child.on('close', (code, signal) => {
      live.delete(child);
      state.exit = { code, signal };
      poke();
      resolve(state.exit);
    });
  });

  const handle = {
    child,
    exited,
    get stdout() { return state.stdout; },
    get stderr() { return state.stderr; },
    get exit() { return state.exit; },
    get running() { return state.exit === null; },
    lines() { return state.stdout.split('\n').filter((l) => l !== ''); },

    // Resolves once predicate(handle) holds; rejects if the process ends
    // first or the bound passes.
    waitFor(predicate, what) {
      return new Promise((resolve, reject) => {
        let timer;
        const check = () => {
          let ok;
          try { ok = predicate(handle); } catch (err) { finish(); reject(err); return; }
          if (ok) { finish(); resolve(); return; }
          if (state.exit) {
            finish();
            reject(new Error(`server exited (${JSON.stringify(state.exit)}) before: ${what}\n` +
              `stdout: ${JSON.stringify(state.stdout)}\nstderr: ${JSON.stringify(state.stderr)}`));
          }
        };
        const finish = () => { clearTimeout(timer); watchers.delete(check); };
        timer = setTimeout(() => {
          finish();
          reject(new Error(`gave up waiting for: ${what}\nstdout: ${JSON.stringify(state.stdout)}`));
        }, WAIT_BOUND_MS);
        watchers.add(check);
        check();
      });
    },

    async waitForExit() {
      await handle.waitFor((h) => h.exit !== null, 'process exit');
      return state.exit;
    },

    async kill() {
      if (state.exit) return;
      child.kill('SIGKILL');
      await exited;
    },
  };

  onCleanup(() => handle.kill());
  return handle;
}

// Starts a server on a free port and waits for its listening line. Retries
// with another port if something grabbed the probed one in between.
export async function startServer(owner, { dir = '/tmp/pimlo-home', configdir = '/tmp/pimlo-config-unused' } = {}) {
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const server = spawnServer(owner, ['--dir', dir, '--port', String(port), '--configdir', configdir]);
    try {
      await server.waitFor((h) => h.stdout.includes(listeningLine(port)), 'listening line');
      return { server, port };
    } catch (err) {
      if (attempt < 5 && server.exit?.code === 1 && /already in use/.test(server.stdout)) continue;
      throw err;
    }
  }
}

// Builds a raw HTTP/1.1 request. `headers` are literal header lines, so
// tests can omit, double or mangle any of them.
export function buildRequest(method, target, headers, { version = 'HTTP/1.1', close = true } = {}) {
  const lines = [`${method} ${target} ${version}`, ...headers];
  if (close) lines.push('Connection: close');
  return lines.join('\r\n') + '\r\n\r\n';
}

export function parseResponse(raw) {
  const split = raw.indexOf('\r\n\r\n');
  if (split === -1) throw new Error(`incomplete response: ${JSON.stringify(raw)}`);
  const [statusLine, ...headerLines] = raw.slice(0, split).split('\r\n');
  const match = /^HTTP\/1\.[01] (\d{3})/.exec(statusLine);
  if (!match) throw new Error(`bad status line: ${JSON.stringify(statusLine)}`);
  const headers = {};
  for (const line of headerLines) {
    const colon = line.indexOf(':');
    const name = line.slice(0, colon).trim().toLowerCase();
    (headers[name] ??= []).push(line.slice(colon + 1).trim());
  }
  return {
    status: Number(match[1]),
    headers,
    header(name) { return headers[name.toLowerCase()]?.join(', '); },
    body: raw.slice(split + 4),
  };
}

// Sends raw bytes to 127.0.0.1:port and returns everything until the server
// closes the connection.
export function rawExchange(port, text) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    let data = '';
    socket.setEncoding('utf8');
    socket.setTimeout(WAIT_BOUND_MS, () => {
      socket.destroy(new Error(`no complete answer; got ${JSON.stringify(data)}`));
    });
    socket.on('data', (d) => { data += d; });
    socket.on('error', reject);
    socket.on('end', () => { socket.end(); resolve(data); });
    socket.on('connect', () => socket.write(text));
  });
}

export async function rawRequest(port, text) {
  return parseResponse(await rawExchange(port, text));
}

// Opens a connection and sends only the start of a request, like a browser
// tab holding a keep-alive connection mid-request.
export function openHalfRequest(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => {
      socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`);
      resolve(socket);
    });
    socket.on('error', (err) => {
      // Being cut off by a stopping server is expected.
      if (err.code !== 'ECONNRESET') reject(err);
    });
  });
}

// Opens a keep-alive connection, completes one request on it and leaves it
// idle.
export function openIdleKeepAlive(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => {
      socket.write(buildRequest('GET', '/', [`Host: 127.0.0.1:${port}`], { close: false }));
    });
    let data = '';
    socket.setEncoding('utf8');
    socket.on('data', (d) => {
      data += d;
      if (data.includes('</html>')) resolve(socket);
    });
    socket.on('error', (err) => {
      if (err.code !== 'ECONNRESET') reject(err);
    });
  });
}

export function canConnect(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    socket.setTimeout(WAIT_BOUND_MS, () => { socket.destroy(); resolve(false); });
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

export function withinBound(promise, what) {
  let timer;
  const bound = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`gave up waiting for: ${what}`)), WAIT_BOUND_MS);
  });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

// The server logs a refusal as its request line (or a connection line), and
// refusals that follow within the second as one summary with their number.
export const REFUSAL_SUMMARY = /^PIMLO server: (\d+) more refused in the last second, latest: (.+)$/;
export const REFUSED_CONNECTION = /^PIMLO server: refused a connection from (.+)$/;
const REFUSED_REQUEST = /^[A-Z]+ \S+ 40[03]$/;

// How many refusals `lines` account for, and in how many lines.
export function tallyRefusals(lines) {
  let count = 0;
  let refusalLines = 0;
  for (const line of lines) {
    const summary = REFUSAL_SUMMARY.exec(line);
    if (summary) count += Number(summary[1]);
    else if (REFUSED_REQUEST.test(line) || REFUSED_CONNECTION.test(line)) count += 1;
    else continue;
    refusalLines++;
  }
  return { count, lines: refusalLines };
}

// Sends `requests` (raw texts) down one connection, all at once, and returns
// the status of every answer.
export async function pipelined(port, requests) {
  const raw = await rawExchange(port, requests.join(''));
  return [...raw.matchAll(/^HTTP\/1\.1 (\d{3}) /gm)].map((m) => Number(m[1]));
}

// A client in a process of its own, so it can run as another user: it sends
// `text` to host:port and reports what came back and how the connection
// ended, as JSON on stdout.
const CLIENT_CODE = `
const net = require('node:net');
const [host, port, text] = process.argv.slice(1);
const socket = net.connect({ host, port: Number(port) });
let answer = '';
let error = null;
socket.setEncoding('utf8');
socket.setTimeout(5000, () => { error = 'timeout'; socket.destroy(); });
socket.on('connect', () => socket.write(text));
socket.on('data', (d) => { answer += d; });
socket.on('error', (err) => { error = err.code || err.message; });
socket.on('close', () => process.stdout.write(JSON.stringify({ answer, error })));
`;

export function clientCommand(asUser) {
  const node = [process.execPath, '-e', CLIENT_CODE];
  if (asUser === undefined) return node;
  return ['setpriv', `--reuid=${asUser}`, `--regid=${asUser}`, '--clear-groups', ...node];
}

export function runClient({ asUser, host = '127.0.0.1', port, text }) {
  const [file, ...args] = clientCommand(asUser);
  return new Promise((resolve, reject) => {
    const child = spawn(file, [...args, host, String(port), text], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), WAIT_BOUND_MS);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('close', (code) => {
      clearTimeout(timer);
      if (code !== 0) {
        reject(new Error(`client ${file} exited with ${code}: ${err.trim()}`));
        return;
      }
      resolve(JSON.parse(out));
    });
  });
}
