// What a user installs: `cmake --install` into a prefix puts the launcher, its Pimlo folder and
// its desktop files where desktops look for them, and they pass the freedesktop.org checkers;
// the .deb names what it needs and its tree runs wherever it is unpacked.

import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { promises as fsp, existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  run, waitFor, within, freePort, processesMatching, stopFound, commandLine, WAIT_MS,
} from '../e2e/harness.mjs';

const APP_ID = 'org.pimlo.Launcher';
const buildDir = process.env.PIMLO_BUILD_DIR;

async function tempRoot(t, prefix) {
  const root = await fsp.mkdtemp(path.join(os.tmpdir(), prefix));
  t.after(() => fsp.rm(root, { recursive: true, force: true }));
  return root;
}

test('an installed prefix holds the launcher and valid desktop files', { timeout: 120_000 }, async (t) => {
  assert.ok(buildDir, 'PIMLO_BUILD_DIR names the build tree');
  const prefix = path.join(await tempRoot(t, 'pimlo-install-'), 'P');
  await run('cmake', ['--install', buildDir, '--prefix', prefix], { timeoutMs: 60_000 });

  const files = {
    binary: `bin/pimlo-launcher`,
    server: `share/pimlo-launcher/pimlo/pimlo-resources/pimlo-server`,
    desktop: `share/applications/${APP_ID}.desktop`,
    icon: `share/icons/hicolor/scalable/apps/${APP_ID}.svg`,
    metainfo: `share/metainfo/${APP_ID}.metainfo.xml`,
  };
  for (const [what, relative] of Object.entries(files)) {
    assert.ok(existsSync(path.join(prefix, relative)), `${what} missing at P/${relative}`);
  }
  await fsp.access(path.join(prefix, files.binary), fsp.constants.X_OK);

  await t.test('the desktop entry passes desktop-file-validate and names the icon', async () => {
    const desktopFile = path.join(prefix, files.desktop);
    const { code, stdout, stderr } = await run('desktop-file-validate', [desktopFile], { allowFailure: true });
    assert.equal(code, 0, `${stdout}${stderr}`);
    assert.doesNotMatch(stdout + stderr, /error:|warning:/);
    const entry = await fsp.readFile(desktopFile, 'utf8');
    const keys = Object.fromEntries(entry.split('\n').filter((l) => l.includes('=')).map((l) => l.split(/=(.*)/s).slice(0, 2)));
    assert.equal(keys.Name, 'PIMLO Launcher');
    assert.equal(keys.Exec, 'pimlo-launcher');
    assert.equal(keys.Icon, APP_ID);
    assert.equal(keys.Categories, 'Development;Network;');
    assert.ok(existsSync(path.join(prefix, 'bin', keys.Exec)), 'Exec names no installed program');
  });

  await t.test('the AppStream data passes appstreamcli and points at the desktop entry', async () => {
    const metainfo = path.join(prefix, files.metainfo);
    const { code, stdout, stderr } = await run('appstreamcli', ['validate', '--no-net', metainfo], { allowFailure: true });
    assert.equal(code, 0, `${stdout}${stderr}`);
    const xml = await fsp.readFile(metainfo, 'utf8');
    assert.match(xml, new RegExp(`<launchable type="desktop-id">${APP_ID}\\.desktop</launchable>`));
    assert.match(xml, /<content_rating type="oars-1\.1"\s*\/>/);
    assert.match(xml, /<release version="\d+\.\d+\.\d+"/, 'the release carries the project version');
    assert.doesNotMatch(xml, /@\w+@/, 'a placeholder was left unconfigured');
  });

  await t.test('the icon is a scalable SVG', async () => {
    const svg = await fsp.readFile(path.join(prefix, files.icon), 'utf8');
    assert.match(svg, /<svg[^>]*xmlns="http:\/\/www\.w3\.org\/2000\/svg"[^>]*viewBox="0 0 \d+ \d+"/);
  });
});

// Runs the unpacked launcher without a display and returns once it has ended, its server too.
async function runUnpacked(t, root, binary) {
  const home = path.join(root, 'home');
  const runtime = path.join(root, 'runtime');
  const config = path.join(root, 'config');
  await fsp.mkdir(home, { recursive: true });
  await fsp.mkdir(runtime, { mode: 0o700 });
  await fsp.mkdir(path.join(config, 'pimlo-launcher'), { recursive: true });
  const port = await freePort();
  await fsp.writeFile(path.join(config, 'pimlo-launcher', 'pimlo-launcher.conf'), `[General]\nport=${port}\n`);
  const child = spawn(binary, [], {
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      PATH: '/usr/bin:/bin', HOME: home, XDG_RUNTIME_DIR: runtime, XDG_CONFIG_HOME: config,
      QT_QPA_PLATFORM: 'offscreen', LANG: 'C.UTF-8',
    },
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  t.after(async () => {
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
    for (const { pid } of processesMatching('pimlo-server', home)) await stopFound(pid);
  });
  let trace = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { trace += d; });
  const lines = () => trace.split('\n');
  const describe = () => `trace:\n${trace}`;
  return { child, exited, lines, describe, home };
}

test('the .deb names its dependencies and runs from wherever it is unpacked', { timeout: 180_000 }, async (t) => {
  assert.ok(buildDir, 'PIMLO_BUILD_DIR names the build tree');
  const root = await tempRoot(t, 'pimlo-deb-');
  const out = path.join(root, 'out');
  await run('cpack', ['-G', 'DEB', '--config', path.join(buildDir, 'CPackConfig.cmake'), '-B', out], { timeoutMs: 120_000 });
  const debs = (await fsp.readdir(out)).filter((f) => f.endsWith('.deb'));
  assert.equal(debs.length, 1, `cpack made ${JSON.stringify(debs)}`);
  const deb = path.join(out, debs[0]);

  const depends = (await run('dpkg-deb', ['-f', deb, 'Depends'])).stdout.split(',').map((d) => d.trim().split(' ')[0]);
  for (const needed of ['nodejs', 'libqt6widgets6', 'libqt6gui6', 'libqt6core6']) {
    assert.ok(depends.includes(needed), `Depends lacks ${needed}: ${depends.join(', ')}`);
  }

  const unpacked = path.join(root, 'unpacked root');
  await run('dpkg-deb', ['-x', deb, unpacked]);
  for (const relative of ['usr/bin/pimlo-launcher', `usr/share/applications/${APP_ID}.desktop`,
    `usr/share/metainfo/${APP_ID}.metainfo.xml`, 'usr/share/pimlo-launcher/pimlo/pimlo-resources/pimlo-server']) {
    assert.ok(existsSync(path.join(unpacked, relative)), `the package lacks /${relative}`);
  }

  const launcher = await runUnpacked(t, root, path.join(unpacked, 'usr', 'bin', 'pimlo-launcher'));
  const pimloDir = path.join(unpacked, 'usr', 'share', 'pimlo-launcher', 'pimlo');
  await waitFor(`DidLoad naming ${pimloDir}\n${launcher.describe()}`,
    () => launcher.lines().includes(`DidLoad: pathToPimlo=[${pimloDir}]`));
  const launched = await waitFor('the server pid in the trace',
    () => launcher.lines().find((l) => /^launchNodeAsProcess: about to launch process with id=[1-9]\d*$/.test(l)));
  const serverPid = Number(launched.slice(launched.lastIndexOf('=') + 1));
  await waitFor('the server to run from the unpacked tree', () => processesMatching('pimlo-server', launcher.home).length === 1);

  process.kill(launcher.child.pid, 'SIGTERM');
  const status = await within(launcher.exited, WAIT_MS);
  assert.ok(status, `the launcher still runs after SIGTERM\n${launcher.describe()}`);
  await waitFor('no server process to be left', () => processesMatching('pimlo-server', launcher.home).length === 0);
  assert.ok(!(commandLine(serverPid) ?? []).includes('pimlo-server'), `server ${serverPid} still runs`);
});
