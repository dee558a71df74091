// Drives the bundled server as the launcher does: `node pimlo-server ...`
// from the resources folder, watching stdout, stderr and the exit code.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import net from 'node:net';
import {
  QUIT_LINE, spawnServer, startServer, freePort, listeningLine,
  buildRequest, rawRequest, rawExchange, openHalfRequest, openIdleKeepAlive, canConnect, withinBound,
  tallyRefusals,
} from './server-harness.mjs';

function makeTempDir(t, name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `pimlo-${name}-`));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const getRoot = (port, host = `127.0.0.1:${port}`) => buildRequest('GET', '/', [`Host: ${host}`]);

describe('command line', () => {
  const goodCases = [
    { name: 'launcher order', args: (p, d, c) => ['--dir', d, '--port', String(p), '--configdir', c] },
    { name: 'other order', args: (p, d, c) => ['--configdir', c, '--port', String(p), '--dir', d] },
    { name: 'folders with spaces', args: (p, d, c) => ['--dir', path.join(d, 'my home'), '--port', String(p), '--configdir', path.join(c, 'a b')] },
  ];

  for (const { name, args } of goodCases) {
    it(`accepts good arguments (${name}) and writes nothing to disk`, async (t) => {
      const home = makeTempDir(t, 'home');
      const configParent = makeTempDir(t, 'cfg');
      const configdir = path.join(configParent, 'pimlo-config');
      const port = await freePort();
      const server = spawnServer(t, args(port, home, configdir));
      await server.waitFor((h) => h.stdout.includes(listeningLine(port)), 'listening line');

      const res = await rawRequest(port, getRoot(port));
      assert.equal(res.status, 200);

      server.child.kill('SIGTERM');
      assert.deepEqual(await server.waitForExit(), { code: 0, signal: null });
      assert.equal(server.stderr, '');
      assert.deepEqual(fs.readdirSync(home), [], 'home folder untouched');
      assert.deepEqual(fs.readdirSync(configParent), [], 'config folder not created');
    });
  }

  // Each bad command line must fail with exit code 2 and one line naming the
  // problem, on stdout (shown to the user) and on stderr.
  const badCases = [
    { name: 'missing --port', args: () => ['--dir', '/h', '--configdir', '/c'], problem: /--port/ },
    { name: 'non-numeric port', args: () => ['--dir', '/h', '--port', 'abc', '--configdir', '/c'], problem: /port.*"abc"/ },
    { name: 'port 0', args: () => ['--dir', '/h', '--port', '0', '--configdir', '/c'], problem: /port.*"0"/ },
    { name: 'port 70000', args: () => ['--dir', '/h', '--port', '70000', '--configdir', '/c'], problem: /port.*"70000"/ },
    { name: 'port 65536', args: () => ['--dir', '/h', '--port', '65536', '--configdir', '/c'], problem: /port.*"65536"/ },
    { name: 'negative port', args: () => ['--dir', '/h', '--port', '-1', '--configdir', '/c'], problem: /port.*"-1"/ },
    { name: 'port with trailing junk', args: (p) => ['--dir', '/h', '--port', `${p}x`, '--configdir', '/c'], problem: /port/ },
    { name: 'hex port', args: () => ['--dir', '/h', '--port', '0x1f40', '--configdir', '/c'], problem: /port/ },
    { name: 'empty port', args: () => ['--dir', '/h', '--port', '', '--configdir', '/c'], problem: /port/ },
    { name: 'unknown option', args: (p) => ['--dir', '/h', '--port', String(p), '--configdir', '/c', '--verbose', 'x'], problem: /--verbose/ },
    { name: 'stray argument', args: (p) => ['--dir', '/h', '--port', String(p), '--configdir', '/c', 'extra'], problem: /extra/ },
    { name: 'missing value at the end', args: () => ['--dir', '/h', '--configdir', '/c', '--port'], problem: /--port/ },
    { name: 'option where a value belongs', args: (p) => ['--dir', '--port', String(p), '--configdir', '/c'], problem: /--dir/ },
    { name: 'option given twice', args: (p) => ['--dir', '/h', '--port', String(p), '--port', String(p), '--configdir', '/c'], problem: /--port/ },
    { name: 'missing --dir', args: (p) => ['--port', String(p), '--configdir', '/c'], problem: /--dir/ },
    { name: 'missing --configdir', args: (p) => ['--dir', '/h', '--port', String(p)], problem: /--configdir/ },
    { name: 'no arguments', args: () => [], problem: /missing/ },
  ];

  for (const { name, args, problem } of badCases) {
    it(`rejects ${name} with exit code 2`, async (t) => {
      const port = await freePort();
      const server = spawnServer(t, args(port));
      assert.deepEqual(await server.waitForExit(), { code: 2, signal: null });
      const out = server.lines();
      assert.equal(out.length, 1, `one line on stdout: ${JSON.stringify(server.stdout)}`);
      assert.match(out[0], problem);
      assert.doesNotMatch(out[0], /listening/);
      assert.equal(server.stderr, server.stdout, 'same message on stderr');
    });
  }
});

describe('listening', () => {
  it('reports a port already in use with exit code 1', async (t) => {
    const blocker = net.createServer();
    await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
    t.after(() => blocker.close());
    const { port } = blocker.address();

    const server = spawnServer(t, ['--dir', '/h', '--port', String(port), '--configdir', '/c']);
    assert.deepEqual(await server.waitForExit(), { code: 1, signal: null });
    assert.deepEqual(server.lines(), [`PIMLO server: port ${port} is already in use`]);
    assert.equal(server.stderr, server.stdout);
  });

  it('listens on 127.0.0.1 and nowhere else', async (t) => {
    const { server, port } = await startServer(t);
    assert.equal(server.lines()[0], listeningLine(port));
    assert.equal(await canConnect('127.0.0.1', port), true);
    // Bound to a wildcard address, these would be accepted too.
    assert.equal(await canConnect('::1', port), false, 'not on IPv6 loopback');
    if (process.platform === 'linux') {
      assert.equal(await canConnect('127.0.0.2', port), false, 'not on other loopback addresses');
    }
    assert.equal(server.stderr, '');
  });
});

const quitHeader = 'X-Pimlo-Quit: 1';
const hostLine = (p) => `Host: 127.0.0.1:${p}`;
const otherPort = (p) => (p === 65535 ? 1 : p + 1);
// What a browser adds to a request, by where the request comes from.
const fetchMeta = (site, mode, dest) => [`Sec-Fetch-Site: ${site}`, `Sec-Fetch-Mode: ${mode}`, `Sec-Fetch-Dest: ${dest}`];

// Requests from the user's own browser or tools: answered and logged one by one.
describe('HTTP requests', () => {
  const cleanups = [];
  let server;
  let port;
  before(async () => { ({ server, port } = await startServer((fn) => cleanups.push(fn))); });
  after(() => Promise.all(cleanups.map((fn) => fn())));

  const host = hostLine;
  const cases = [
    { name: 'Host 127.0.0.1:PORT', req: (p) => getRoot(p), status: 200 },
    { name: 'Host localhost:PORT', req: (p) => getRoot(p, `localhost:${p}`), status: 200 },
    { name: 'Host name in capitals', req: (p) => getRoot(p, `LocalHost:${p}`), status: 200 },
    { name: 'query string on /', req: (p) => buildRequest('GET', '/?x=1', [host(p)]), status: 200, logged: 'GET /?x=1 200' },
    { name: 'HEAD /', req: (p) => buildRequest('HEAD', '/', [host(p)]), status: 200 },
    { name: 'address typed into the browser', req: (p) => buildRequest('GET', '/', [host(p), ...fetchMeta('none', 'navigate', 'document')]), status: 200 },
    { name: 'link to the page from another site', req: (p) => buildRequest('GET', '/', [host(p), ...fetchMeta('cross-site', 'navigate', 'document')]), status: 200 },
    { name: 'page reloaded from itself', req: (p) => buildRequest('GET', '/', [host(p), ...fetchMeta('same-origin', 'navigate', 'document')]), status: 200 },
    { name: 'POST /', req: (p) => buildRequest('POST', '/', [host(p), 'Content-Length: 0']), status: 405 },
    { name: 'GET /quit', req: (p) => buildRequest('GET', '/quit', [host(p), quitHeader]), status: 405 },
    { name: 'unknown path', req: (p) => buildRequest('GET', '/nope', [host(p)]), status: 404 },
    { name: 'unknown path from the page itself', req: (p) => buildRequest('GET', '/favicon.ico', [host(p), ...fetchMeta('same-origin', 'no-cors', 'image')]), status: 404 },
    { name: 'path below /quit', req: (p) => buildRequest('POST', '/quit/x', [host(p), quitHeader]), status: 404 },
  ];

  for (const c of cases) {
    it(`${c.name} -> ${c.status}, logged, server keeps running`, async () => {
      const before = server.lines().length;
      const text = c.req(port);
      const res = await rawRequest(port, text);
      assert.equal(res.status, c.status);

      const [method, target] = text.split(' ');
      const expected = c.logged ?? `${method} ${target} ${c.status}`;
      await server.waitFor((h) => h.lines().length > before, 'request log line');
      assert.deepEqual(server.lines().slice(before), [expected]);
      assert.equal(server.running, true);
    });
  }

  it('survived all of the above without quitting or writing to stderr', async () => {
    const res = await rawRequest(port, getRoot(port));
    assert.equal(res.status, 200);
    assert.ok(!server.stdout.includes(QUIT_LINE));
    assert.equal(server.stderr, '');
  });
});

// Requests that may come from a hostile page or a rebound host name: refused,
// and only counted in the log.
describe('refused requests', () => {
  const cleanups = [];
  let server;
  let port;
  let startedAt;
  before(async () => {
    ({ server, port } = await startServer((fn) => cleanups.push(fn)));
    startedAt = performance.now();
  });
  after(() => Promise.all(cleanups.map((fn) => fn())));

  const host = hostLine;
  const noCors = fetchMeta('cross-site', 'no-cors', 'image');
  const cases = [
    { name: 'wrong port in Host', req: (p) => getRoot(p, `127.0.0.1:${otherPort(p)}`), status: 403 },
    { name: 'zero-padded port in Host', req: (p) => getRoot(p, `127.0.0.1:0${p}`), status: 403 },
    { name: 'foreign host name', req: (p) => getRoot(p, `evil.example:${p}`), status: 403 },
    { name: 'host name with trailing dot', req: (p) => getRoot(p, `localhost.:${p}`), status: 403 },
    { name: 'subdomain of localhost', req: (p) => getRoot(p, `evil.localhost:${p}`), status: 403 },
    { name: 'Host without port', req: (p) => getRoot(p, '127.0.0.1'), status: 403 },
    { name: 'localhost without port', req: (p) => getRoot(p, 'localhost'), status: 403 },
    { name: 'missing Host (HTTP/1.1)', req: () => buildRequest('GET', '/', []), status: 400 },
    { name: 'missing Host (HTTP/1.0)', req: () => buildRequest('GET', '/', [], { version: 'HTTP/1.0' }), status: 400 },
    { name: 'doubled Host', req: (p) => buildRequest('GET', '/', [host(p), host(p)]), status: 400 },
    { name: 'doubled Host, good then evil', req: (p) => buildRequest('GET', '/', [host(p), `host: evil.example:${p}`]), status: 400 },
    { name: 'cross-site load of an unknown path', req: (p) => buildRequest('GET', '/nope', [host(p), ...noCors]), status: 403 },
    { name: 'cross-site load of the page as an image', req: (p) => buildRequest('GET', '/', [host(p), ...noCors]), status: 403 },
    { name: 'the page in another site\'s frame', req: (p) => buildRequest('GET', '/', [host(p), ...fetchMeta('cross-site', 'navigate', 'iframe')]), status: 403 },
    { name: 'link from another site to an unknown path', req: (p) => buildRequest('GET', '/nope', [host(p), ...fetchMeta('cross-site', 'navigate', 'document')]), status: 403 },
    { name: 'form on another site posting to /', req: (p) => buildRequest('POST', '/', [host(p), 'Content-Length: 0', 'Origin: http://evil.example', ...fetchMeta('cross-site', 'navigate', 'document')]), status: 403 },
    { name: 'fetch from another local port (same site)', req: (p) => buildRequest('GET', '/', [host(p), `Origin: http://127.0.0.1:${otherPort(p)}`, ...fetchMeta('same-site', 'cors', 'empty')]), status: 403 },
    { name: 'unknown path with a foreign Origin only', req: (p) => buildRequest('GET', '/nope', [host(p), 'Origin: http://evil.example']), status: 403 },
    { name: 'doubled Sec-Fetch-Site', req: (p) => buildRequest('GET', '/', [host(p), 'Sec-Fetch-Site: same-origin', 'Sec-Fetch-Site: cross-site']), status: 403 },
    { name: 'POST /quit without the custom header', req: (p) => buildRequest('POST', '/quit', [host(p), 'Content-Length: 0']), status: 403 },
    { name: 'POST /quit with header value 0', req: (p) => buildRequest('POST', '/quit', [host(p), 'X-Pimlo-Quit: 0']), status: 403 },
    { name: 'POST /quit from a cross-site Origin', req: (p) => buildRequest('POST', '/quit', [host(p), quitHeader, 'Origin: http://evil.example']), status: 403 },
    { name: 'POST /quit from Origin null', req: (p) => buildRequest('POST', '/quit', [host(p), quitHeader, 'Origin: null']), status: 403 },
    { name: 'POST /quit from another local port', req: (p) => buildRequest('POST', '/quit', [host(p), quitHeader, `Origin: http://127.0.0.1:${otherPort(p)}`]), status: 403 },
    { name: 'POST /quit from an https Origin', req: (p) => buildRequest('POST', '/quit', [host(p), quitHeader, `Origin: https://127.0.0.1:${p}`]), status: 403 },
    { name: 'POST /quit marked cross-site by the browser', req: (p) => buildRequest('POST', '/quit', [host(p), quitHeader, 'Sec-Fetch-Site: cross-site']), status: 403 },
    { name: 'POST /quit typed in, not sent by the page', req: (p) => buildRequest('POST', '/quit', [host(p), quitHeader, 'Sec-Fetch-Site: none']), status: 403 },
    { name: 'POST /quit via a rebound host name', req: (p) => buildRequest('POST', '/quit', [`Host: evil.example:${p}`, quitHeader, `Origin: http://evil.example:${p}`]), status: 403 },
    {
      name: 'OPTIONS /quit preflight',
      req: (p) => buildRequest('OPTIONS', '/quit', [host(p), 'Origin: http://evil.example',
        'Access-Control-Request-Method: POST', 'Access-Control-Request-Headers: x-pimlo-quit']),
      status: 403,
      check(res) {
        const granted = Object.keys(res.headers).filter((h) => h.startsWith('access-control-allow'));
        assert.deepEqual(granted, []);
      },
    },
  ];

  for (const c of cases) {
    it(`${c.name} -> ${c.status}, server keeps running`, async () => {
      const res = await rawRequest(port, c.req(port));
      assert.equal(res.status, c.status);
      c.check?.(res);
      assert.equal(server.running, true);
    });
  }

  it('logged every one of them, the first as its own line, at most a line a second', async () => {
    const [method, target] = cases[0].req(port).split(' ');
    assert.equal(server.lines()[1], `${method} ${target} ${cases[0].status}`);
    await server.waitFor((h) => tallyRefusals(h.lines()).count >= cases.length, 'all refusals counted');
    const elapsedSeconds = (performance.now() - startedAt) / 1000;
    const tally = tallyRefusals(server.lines());
    assert.equal(tally.count, cases.length);
    assert.ok(tally.lines <= Math.ceil(elapsedSeconds) + 1, `${tally.lines} lines in ${elapsedSeconds.toFixed(1)} s`);
    assert.equal(server.lines().length, 1 + tally.lines, 'nothing but refusals logged');
  });

  it('survived all of the above without quitting or writing to stderr', async () => {
    const res = await rawRequest(port, getRoot(port));
    assert.equal(res.status, 200);
    assert.ok(!server.stdout.includes(QUIT_LINE));
    assert.equal(server.stderr, '');
  });
});

describe('the page', () => {
  const home = '/tmp/<b>pimlo & "home"</b>';
  const cleanups = [];
  let port;
  let page;
  before(async () => {
    ({ port } = await startServer((fn) => cleanups.push(fn), { dir: home }));
    page = await rawRequest(port, getRoot(port));
  });
  after(() => Promise.all(cleanups.map((fn) => fn())));

  it('is served with protective headers', () => {
    assert.equal(page.status, 200);
    assert.equal(page.header('content-type'), 'text/html; charset=utf-8');
    assert.equal(page.header('cache-control'), 'no-store');
    assert.equal(page.header('x-content-type-options'), 'nosniff');
    assert.equal(page.header('x-frame-options'), 'DENY');
    const csp = page.header('content-security-policy');
    assert.match(csp, /default-src 'none'/);
    assert.match(csp, /connect-src 'self'/);
    assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval|\*/);
  });

  it('lets only its own nonce-tagged script run, with a fresh nonce each time', async () => {
    const nonce = /script-src 'nonce-([^']+)'/.exec(page.header('content-security-policy'))?.[1];
    assert.ok(nonce, 'script-src uses a nonce');
    const scriptNonces = [...page.body.matchAll(/<script\b([^>]*)>/g)].map((m) => /nonce="([^"]+)"/.exec(m[1])?.[1]);
    assert.deepEqual(scriptNonces, [nonce]);
    const again = await rawRequest(port, getRoot(port));
    assert.notEqual(/'nonce-([^']+)'/.exec(again.header('content-security-policy'))[1], nonce);
  });

  it('has the File menu, the Quit item and the quit request', () => {
    assert.match(page.body, /<title>PIMLO<\/title>/);
    assert.match(page.body, /id="file-menu"[^>]*>File</);
    assert.match(page.body, /id="quit"[^>]*>Quit</);
    assert.match(page.body, /fetch\('\/quit', \{method: 'POST', headers: \{'X-Pimlo-Quit': '1'\}\}\)/);
    assert.ok(page.body.includes('PIMLO has quit. You can close this page.'));
  });

  it('shows the home folder, escaped', () => {
    assert.ok(page.body.includes('/tmp/&lt;b&gt;pimlo &amp; &quot;home&quot;&lt;/b&gt;'));
    assert.ok(!page.body.includes(home));
  });
});

// A tiny stand-in for the DOM, enough to run the page script outside a
// browser and click its menu.
function fakeDom() {
  const listeners = new Map();
  let onShown;
  const shown = new Promise((resolve) => { onShown = resolve; });
  const makeElement = (id) => {
    const el = {
      id, hidden: false, textContent: '', children: [], attributes: {}, removed: false, handlers: {},
      addEventListener(type, fn) { (el.handlers[type] ??= []).push(fn); },
      setAttribute(name, value) { el.attributes[name] = String(value); },
      appendChild(child) { el.children.push(child); onShown(); return child; },
      remove() { el.removed = true; },
      click() { for (const fn of el.handlers.click ?? []) fn({ stopPropagation() {} }); },
    };
    return el;
  };
  const elements = Object.fromEntries(['file-menu', 'file-menu-items', 'quit', 'content'].map((id) => [id, makeElement(id)]));
  elements['file-menu-items'].hidden = true;
  const nav = makeElement('nav');
  const document = {
    getElementById: (id) => elements[id] ?? null,
    querySelector: (sel) => (sel === 'nav' ? nav : null),
    createElement: () => makeElement(''),
    addEventListener(type, fn) { listeners.set(type, [...(listeners.get(type) ?? []), fn]); },
  };
  return { document, elements, nav, shown };
}

describe('quitting', () => {
  async function expectQuitOutput(server, port) {
    assert.deepEqual(await server.waitForExit(), { code: 0, signal: null });
    assert.ok(server.stdout.endsWith(`\n${QUIT_LINE}\n`), `quit line last: ${JSON.stringify(server.stdout)}`);
    const lines = server.lines();
    assert.equal(lines.filter((l) => l === QUIT_LINE).length, 1);
    assert.equal(lines.at(-2), 'POST /quit 200');
    assert.equal(lines[0], listeningLine(port));
    assert.equal(server.stderr, '');
    assert.equal(await canConnect('127.0.0.1', port), false, 'no longer listening');
  }

  const quitCases = [
    { name: 'without Origin', headers: (p) => [`Host: 127.0.0.1:${p}`] },
    { name: 'from the 127.0.0.1 origin', headers: (p) => [`Host: 127.0.0.1:${p}`, `Origin: http://127.0.0.1:${p}`, 'Sec-Fetch-Site: same-origin'] },
    { name: 'from the localhost origin', headers: (p) => [`Host: localhost:${p}`, `Origin: http://localhost:${p}`] },
    { name: 'while other browser connections are open', headers: (p) => [`Host: 127.0.0.1:${p}`], busy: true },
  ];

  for (const { name, headers, busy } of quitCases) {
    it(`a valid quit ${name} answers 200, prints the quit line last and exits 0`, async (t) => {
      const { server, port } = await startServer(t);
      if (busy) {
        const sockets = [await openHalfRequest(port), await openIdleKeepAlive(port)];
        t.after(() => sockets.forEach((s) => s.destroy()));
      }
      const res = await rawRequest(port, buildRequest('POST', '/quit', [...headers(port), 'X-Pimlo-Quit: 1', 'Content-Length: 0']));
      assert.equal(res.status, 200);
      assert.deepEqual(JSON.parse(res.body), { quit: true });
      await expectQuitOutput(server, port);
    });
  }

  it('the page script opens the File menu and quits through the real server', async (t) => {
    const { server, port } = await startServer(t);
    const page = await rawRequest(port, getRoot(port));
    const script = /<script[^>]*>([\s\S]*?)<\/script>/.exec(page.body)[1];

    const { document, elements, nav, shown } = fakeDom();
    const requests = [];
    const pageFetch = (url, init) => {
      requests.push({ url, init });
      return fetch(new URL(url, `http://127.0.0.1:${port}/`), init);
    };
    vm.runInNewContext(script, { document, fetch: pageFetch });

    const menu = elements['file-menu-items'];
    elements['file-menu'].click();
    assert.equal(menu.hidden, false, 'File opens the menu');
    assert.equal(elements['file-menu'].attributes['aria-expanded'], 'true');
    elements.quit.click();
    assert.equal(menu.hidden, true, 'choosing Quit closes the menu');
    assert.deepEqual(JSON.parse(JSON.stringify(requests)), [{ url: '/quit', init: { method: 'POST', headers: { 'X-Pimlo-Quit': '1' } } }]);

    await withinBound(shown, 'page shows the outcome');
    assert.equal(elements.content.children[0].textContent, 'PIMLO has quit. You can close this page.');
    assert.equal(nav.removed, true);
    await expectQuitOutput(server, port);
  });
});

// The launcher may be slow to read stdout. The server must keep answering
// meanwhile, and its final line must still arrive: output still queued when
// it exits would be lost.
describe('a stdout reader that falls behind', () => {
  const endings = [
    {
      name: 'a quit request',
      async stop(server, port) {
        const res = await rawRequest(port, buildRequest('POST', '/quit', [`Host: 127.0.0.1:${port}`, 'X-Pimlo-Quit: 1']));
        assert.equal(res.status, 200);
      },
      finalLines: ['POST /quit 200', QUIT_LINE],
    },
    {
      name: 'SIGTERM',
      async stop(server) { server.child.kill('SIGTERM'); },
      finalLines: ['PIMLO server stopping (SIGTERM)'],
    },
  ];

  for (const { name, stop, finalLines } of endings) {
    it(`keeps serving and loses no output when stopped by ${name}`, async (t) => {
      const { server, port } = await startServer(t);
      server.child.stdout.pause();

      // Enough log output to fill the pipe several times over.
      const count = 2000;
      const target = `/${'a'.repeat(200)}`;
      const one = buildRequest('GET', target, [`Host: 127.0.0.1:${port}`], { close: false });
      const last = buildRequest('GET', target, [`Host: 127.0.0.1:${port}`]);
      const answer = await rawExchange(port, one.repeat(count - 1) + last);
      assert.equal(answer.match(/^HTTP\/1\.1 404 /gm)?.length, count);

      await stop(server, port);
      server.child.stdout.resume();
      assert.deepEqual(await server.waitForExit(), { code: 0, signal: null });
      const expected = [listeningLine(port), ...Array(count).fill(`GET ${target} 404`), ...finalLines];
      assert.deepEqual(server.lines(), expected);
      assert.ok(server.stdout.endsWith('\n'));
      assert.equal(server.stderr, '');
    });
  }
});

describe('signals', () => {
  const signalCases = [
    { signal: 'SIGTERM' },
    { signal: 'SIGINT' },
    { signal: 'SIGHUP' },
    { signal: 'SIGTERM', busy: true },
  ];

  for (const { signal, busy } of signalCases) {
    it(`${signal}${busy ? ' with open browser connections' : ''} stops the server with exit 0`, async (t) => {
      const { server, port } = await startServer(t);
      if (busy) {
        // Neither a half-sent request nor an idle keep-alive may hold it up.
        const sockets = [await openHalfRequest(port), await openIdleKeepAlive(port)];
        t.after(() => sockets.forEach((s) => s.destroy()));
        await server.waitFor((h) => h.lines().includes('GET / 200'), 'keep-alive request logged');
      }
      server.child.kill(signal);
      assert.deepEqual(await server.waitForExit(), { code: 0, signal: null });
      assert.equal(server.lines().at(-1), `PIMLO server stopping (${signal})`);
      assert.ok(!server.stdout.includes(QUIT_LINE));
      assert.equal(server.stderr, '');
    });
  }
});
