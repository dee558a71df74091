// Reads the launcher's window through the accessibility tree (AT-SPI), as a screen reader
// does, with atspi_read.py (python3-gi and the Atspi typelib). Sessions come from
// startLauncher(t, { accessibility: true }).

import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run, waitFor } from './harness.mjs';

const READER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'atspi_read.py');
// Debian's interpreter: the Atspi bindings are Debian packages, whatever python3 is first on PATH.
const PYTHON = '/usr/bin/python3';

function checkTools() {
  if (!existsSync(PYTHON)) throw new Error(`${PYTHON} is missing: install python3, python3-gi and gir1.2-atspi-2.0`);
  if (!existsSync('/usr/lib/x86_64-linux-gnu/girepository-1.0/Atspi-2.0.typelib')
      && !existsSync('/usr/lib/girepository-1.0/Atspi-2.0.typelib')) {
    throw new Error('the Atspi typelib is missing: install gir1.2-atspi-2.0 and python3-gi');
  }
}

// One read of the launcher's tree; null while the launcher is not on the accessibility bus.
async function read(session, args) {
  checkTools();
  const { code, stdout, stderr } = await run(PYTHON, [READER, args[0], String(session.child.pid), ...args.slice(1)],
    { env: session.env, timeoutMs: 15_000, allowFailure: true });
  if (code === 3) return null;
  let result;
  try {
    result = JSON.parse(stdout);
  } catch {
    throw new Error(`atspi_read.py ${args.join(' ')} failed (exit ${code}): ${stderr.trim() || stdout.trim()}`);
  }
  if (code !== 0) throw new Error(`atspi_read.py ${args.join(' ')}: ${result.error ?? stderr.trim()}`);
  return result;
}

function selector({ role, name, within } = {}) {
  return [...(role ? ['--role', role] : []), ...(name !== undefined ? ['--name', name] : []), ...(within ? ['--within', within] : [])];
}

// Every object of the launcher's tree (role, name, states), for failure messages.
export async function tree(session) {
  return (await read(session, ['tree'])) ?? [];
}

export async function describeTree(session) {
  try {
    return (await tree(session)).map((n) => `${'  '.repeat(n.path.length)}${n.role} "${n.name}" [${n.states.join(' ')}]`).join('\n');
  } catch (err) {
    return `(tree unreadable: ${err.message})`;
  }
}

// Objects matching role / name (exact) / the name of an ancestor, with their text,
// selections, value, extents and actions; [] while none (or no application) is there.
export async function find(session, query) {
  return (await read(session, ['find', ...selector(query)])) ?? [];
}

// The one object that matches, once it is there.
export async function one(session, query, what = `${query.role ?? 'an object'} "${query.name}"`) {
  try {
    return await waitFor(`${what} in the accessibility tree`, async () => {
      const found = await find(session, query);
      if (found.length > 1) throw new Error(`${found.length} objects match ${JSON.stringify(query)}`);
      return found[0];
    });
  } catch (err) {
    err.message += `\naccessibility tree:\n${await describeTree(session)}\n${session.describe()}`;
    throw err;
  }
}

// Waits until the matching object satisfies `accept`; the failure shows the last one read.
export async function waitForObject(session, query, accept, what) {
  let last;
  try {
    return await waitFor(what, async () => {
      const found = await find(session, query);
      last = found;
      return found.length === 1 && accept(found[0]) ? found[0] : null;
    });
  } catch (err) {
    err.message += `\nlast read: ${JSON.stringify(last)?.slice(0, 4000)}\n${session.describe()}`;
    throw err;
  }
}

// Performs a named AT-SPI action ("Toggle", "Press", ...) on the matching object.
// `noReply`: sends the request without waiting for the answer, for an action that runs a modal
// dialog before it answers (a menu item's Press); its effect is then to be awaited.
export async function act(session, query, action, { noReply = false } = {}) {
  return read(session, ['act', ...selector(query), '--action', action, ...(noReply ? ['--no-reply'] : [])]);
}

// The output view: role "text", accessible name "Server output".
export const OUTPUT = { role: 'text', name: 'Server output' };
// The status bar's label: its accessible name is fixed, its description is what it shows.
export const STATUS = { role: 'label', name: 'Server status' };
