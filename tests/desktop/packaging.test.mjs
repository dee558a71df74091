// What a user installs: `cmake --install` into a prefix puts the launcher, its Pimlo folder and
// its desktop files where desktops look for them, and they pass the freedesktop.org checkers;
// the .deb names what it needs, passes lintian and its tree runs wherever it is unpacked.

import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { promises as fsp, existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import {
  run, waitFor, within, freePort, processesMatching, stopFound, commandLine, WAIT_MS,
} from '../e2e/harness.mjs';

const APP_ID = 'org.pimlo.Launcher';
const buildDir = process.env.PIMLO_BUILD_DIR;
const sourceDir = fileURLToPath(new URL('../..', import.meta.url));
const ICON_SIZES = [16, 24, 32, 48, 64, 128, 256];
const iconPath = (size) => `share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png`;

async function tempRoot(t, prefix) {
  const root = await fsp.mkdtemp(path.join(os.tmpdir(), prefix));
  t.after(() => fsp.rm(root, { recursive: true, force: true }));
  return root;
}

// Width and height from a PNG's header chunk.
function pngSize(bytes) {
  assert.equal(bytes.subarray(0, 8).toString('latin1'), '\x89PNG\r\n\x1a\n', 'not a PNG');
  assert.equal(bytes.subarray(12, 16).toString('latin1'), 'IHDR');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// Debian wants `gzip -9n`: no file name and no time in the header, so every build gives the same
// bytes, and the best compression. Returns the text inside.
async function gunzipDebianStyle(file) {
  const bytes = await fsp.readFile(file);
  assert.equal(bytes.readUInt16BE(0), 0x1f8b, `${file} is not gzip`);
  assert.equal(bytes[3] & 0x08, 0, `${file} carries a file name (gzip without -n)`);
  assert.equal(bytes.readUInt32LE(4), 0, `${file} carries a time (gzip without -n)`);
  assert.equal(bytes[8], 2, `${file} is not compressed with -9`);
  return zlib.gunzipSync(bytes).toString('utf8');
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
    manual: 'share/man/man1/pimlo-launcher.1.gz',
    copyright: 'share/doc/pimlo-launcher/copyright',
    changelog: 'share/doc/pimlo-launcher/changelog.Debian.gz',
    ...Object.fromEntries(ICON_SIZES.map((size) => [`${size} px icon`, iconPath(size)])),
  };
  for (const [what, relative] of Object.entries(files)) {
    assert.ok(existsSync(path.join(prefix, relative)), `${what} missing at P/${relative}`);
  }
  await fsp.access(path.join(prefix, files.binary), fsp.constants.X_OK);

  await t.test('the desktop entry passes desktop-file-validate and names the icon', async () => {
    const desktopFile = path.join(prefix, files.desktop);
    const { code, stdout, stderr } = await run('desktop-file-validate', [desktopFile], { allowFailure: true });
    assert.equal(code, 0, `${stdout}${stderr}`);
    // Not even a hint: each one is a way the entry shows wrong in some menu.
    assert.equal(stdout + stderr, '', 'desktop-file-validate has something to say');
    const entry = await fsp.readFile(desktopFile, 'utf8');
    const keys = Object.fromEntries(entry.split('\n').filter((l) => l.includes('=')).map((l) => l.split(/=(.*)/s).slice(0, 2)));
    assert.equal(keys.Name, 'PIMLO Launcher');
    assert.equal(keys.Exec, 'pimlo-launcher');
    assert.equal(keys.Icon, APP_ID);
    // One main category, so the launcher shows in one place of a menu.
    assert.equal(keys.Categories, 'Network;');
    assert.ok(existsSync(path.join(prefix, 'bin', keys.Exec)), 'Exec names no installed program');
  });

  await t.test('the AppStream data passes appstreamcli and points at the desktop entry', async () => {
    const metainfo = path.join(prefix, files.metainfo);
    const { code, stdout, stderr } = await run('appstreamcli', ['validate', '--no-net', '--explain', metainfo], { allowFailure: true });
    assert.equal(code, 0, `${stdout}${stderr}`);
    // No error, warning or info finding; an AppStream file with no web address passes only so.
    assert.doesNotMatch(stdout + stderr, /^[EWI]: /m, `appstreamcli has findings:\n${stdout}${stderr}`);
    const xml = await fsp.readFile(metainfo, 'utf8');
    assert.match(xml, new RegExp(`<launchable type="desktop-id">${APP_ID}\\.desktop</launchable>`));
    assert.match(xml, /<content_rating type="oars-1\.1"\s*\/>/);
    assert.match(xml, /<provides>\s*<binary>pimlo-launcher<\/binary>\s*<\/provides>/);
    assert.match(xml, /<release version="\d+\.\d+\.\d+"/, 'the release carries the project version');
    assert.doesNotMatch(xml, /@\w+@/, 'a placeholder was left unconfigured');
  });

  await t.test('the icon is a scalable SVG', async () => {
    const svg = await fsp.readFile(path.join(prefix, files.icon), 'utf8');
    assert.match(svg, /<svg[^>]*xmlns="http:\/\/www\.w3\.org\/2000\/svg"[^>]*viewBox="0 0 \d+ \d+"/);
  });

  await t.test('the PNG icons have the size of their hicolor folder', async () => {
    for (const size of ICON_SIZES) {
      const found = pngSize(await fsp.readFile(path.join(prefix, iconPath(size))));
      assert.deepEqual(found, { width: size, height: size }, iconPath(size));
    }
  });

  await t.test('the manual page and the Debian documents are installed compressed as Debian wants', async () => {
    const manual = await gunzipDebianStyle(path.join(prefix, files.manual));
    assert.match(manual, /^\.TH PIMLO\\-LAUNCHER 1 /m);
    assert.doesNotMatch(manual, /@\w+@/, 'a placeholder was left unconfigured');
    for (const section of ['NAME', 'SYNOPSIS', 'DESCRIPTION', 'SETTINGS', 'EXIT STATUS', 'ENVIRONMENT', 'FILES', 'SIGNALS']) {
      assert.match(manual, new RegExp(`^\\.SH ${section}$`, 'm'), `the manual page has no ${section} section`);
    }
    for (const named of ['XDG_CONFIG_HOME', 'XDG_RUNTIME_DIR', 'XDG_CACHE_HOME', 'TMPDIR', 'HOME', 'PATH',
      'DISPLAY', 'WAYLAND_DISPLAY', 'SIGINT', 'SIGTERM', 'SIGHUP', 'port=', 'pathToPimlo=',
      'pimlo\\-launcher/pimlo\\-launcher.conf', '/usr/local/sbin']) {
      assert.ok(manual.includes(named), `the manual page does not name ${named}`);
    }
    const changelog = await gunzipDebianStyle(path.join(prefix, files.changelog));
    assert.match(changelog, /^pimlo-launcher \(\d+\.\d+\.\d+-\d+\) \w+; urgency=\w+$/m);
    const copyright = await fsp.readFile(path.join(prefix, files.copyright), 'utf8');
    assert.match(copyright, /^Format: https:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format\/1\.0\/$/m);
    assert.match(copyright, /^Files: \*$/m);
  });
});

test('the committed PNG icons are what scripts/make-icons.sh makes of the SVGs', { timeout: 60_000 }, async (t) => {
  const out = path.join(await tempRoot(t, 'pimlo-icons-'), 'hicolor');
  await run(path.join(sourceDir, 'scripts', 'make-icons.sh'), [out], { timeoutMs: 30_000 });
  for (const size of ICON_SIZES) {
    const relative = `${size}x${size}/apps/${APP_ID}.png`;
    const made = await fsp.readFile(path.join(out, relative));
    const committed = await fsp.readFile(path.join(sourceDir, 'packaging', 'icons', 'hicolor', relative));
    assert.ok(made.equals(committed), `packaging/icons/hicolor/${relative} is stale: run scripts/make-icons.sh`);
  }
});

test('the launcher carries its PNG icons as Qt resources, for a window icon the theme lacks', async () => {
  const launcher = process.env.PIMLO_LAUNCHER;
  assert.ok(launcher, 'PIMLO_LAUNCHER names the built launcher');
  const binary = await fsp.readFile(launcher);
  // rcc keeps each name of the resource tree in UTF-16, big-endian.
  const utf16be = (text) => Buffer.from(text, 'utf16le').swap16();
  for (const name of [APP_ID + '.png', ...ICON_SIZES.map((size) => `${size}x${size}`)]) {
    assert.ok(binary.includes(utf16be(name)), `the launcher holds no resource named ${name}`);
  }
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

  await t.test('lintian finds nothing to report', async () => {
    const { code, stdout, stderr } = await run('lintian', ['--fail-on', 'error,warning', deb], { allowFailure: true, timeoutMs: 120_000 });
    // Every error or warning shown is a finding; an override in the package needs its reason.
    assert.doesNotMatch(stdout, /^[EWX]: /m, `lintian:\n${stdout}`);
    assert.equal(code, 0, `lintian exit ${code}:\n${stdout}${stderr}`);
  });

  await t.test('the description has a summary and a paragraph', async () => {
    const [summary, ...body] = (await run('dpkg-deb', ['-f', deb, 'Description'])).stdout.replace(/\n$/, '').split('\n');
    assert.match(summary, /^\S.{10,79}$/, 'the summary line');
    assert.ok(body.length >= 2, `no extended description: ${JSON.stringify(body)}`);
    for (const line of body) assert.ok(line.length <= 80 && line.startsWith(' '), `description line ${JSON.stringify(line)}`);
  });

  const unpacked = path.join(root, 'unpacked root');
  await run('dpkg-deb', ['-x', deb, unpacked]);
  for (const relative of ['usr/bin/pimlo-launcher', `usr/share/applications/${APP_ID}.desktop`,
    `usr/share/metainfo/${APP_ID}.metainfo.xml`, 'usr/share/pimlo-launcher/pimlo/pimlo-resources/pimlo-server',
    'usr/share/man/man1/pimlo-launcher.1.gz', 'usr/share/doc/pimlo-launcher/copyright',
    'usr/share/doc/pimlo-launcher/changelog.Debian.gz', ...ICON_SIZES.map((size) => `usr/${iconPath(size)}`)]) {
    assert.ok(existsSync(path.join(unpacked, relative)), `the package lacks /${relative}`);
  }

  await t.test('the changelog and the manual page name the package\'s version', async () => {
    const version = (await run('dpkg-deb', ['-f', deb, 'Version'])).stdout.trim();
    const changelog = await gunzipDebianStyle(path.join(unpacked, 'usr/share/doc/pimlo-launcher/changelog.Debian.gz'));
    // A new version needs an entry of its own, which this asks of whoever raises the version.
    assert.equal(changelog.split('\n')[0].match(/^pimlo-launcher \(([^)]+)\)/)?.[1], version,
      'the top entry of packaging/debian/changelog is not for this version');
    const manual = await gunzipDebianStyle(path.join(unpacked, 'usr/share/man/man1/pimlo-launcher.1.gz'));
    assert.ok(manual.includes(`"pimlo\\-launcher ${version.replace(/-[^-]*$/, '')}"`), 'the manual page\'s version');
  });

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
