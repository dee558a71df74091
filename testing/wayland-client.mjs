// A small Wayland client over the wire protocol itself, for what a test needs from the compositor
// that no packaged tool gives: the globals it offers, and an xdg-activation token, as the desktop's
// launcher would get one for a program it starts. Requests and events carry no file descriptors
// here, so a plain socket is enough.

import net from 'node:net';
import path from 'node:path';

const DISPLAY_ID = 1;

// The socket of `env`: WAYLAND_DISPLAY as an absolute path, or a name in XDG_RUNTIME_DIR.
export function waylandSocket(env) {
  const name = env.WAYLAND_DISPLAY || 'wayland-0';
  return path.isAbsolute(name) ? name : path.join(env.XDG_RUNTIME_DIR, name);
}

function encodeString(text) {
  const bytes = Buffer.from(`${text}\0`, 'utf8');
  const padded = Buffer.alloc(4 + Math.ceil(bytes.length / 4) * 4);
  padded.writeUInt32LE(bytes.length, 0);
  bytes.copy(padded, 4);
  return padded;
}

function encodeUint(value) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(value >>> 0, 0);
  return b;
}

function message(objectId, opcode, args = []) {
  const body = Buffer.concat(args);
  const header = Buffer.alloc(8);
  header.writeUInt32LE(objectId, 0);
  header.writeUInt32LE(((8 + body.length) << 16) | opcode, 4);
  return Buffer.concat([header, body]);
}

function decodeString(body, offset) {
  const length = body.readUInt32LE(offset);
  const text = length ? body.toString('utf8', offset + 4, offset + 4 + length - 1) : null;
  return { text, next: offset + 4 + Math.ceil(length / 4) * 4 };
}

// One connection: send(objectId, opcode, args); next(accept, what) waits for the first event that
// `accept({ objectId, opcode, body })` takes; take(accept) those already there. A
// wl_display.error fails every wait.
async function connect(env, timeoutMs) {
  const socket = net.createConnection(waylandSocket(env));
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  let buffered = Buffer.alloc(0);
  const events = [];
  let waiter = null;
  let failure = null;
  const wake = () => { if (waiter) waiter(); };
  socket.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    while (buffered.length >= 8) {
      const size = buffered.readUInt32LE(4) >>> 16;
      if (size < 8 || buffered.length < size) break;
      const event = { objectId: buffered.readUInt32LE(0), opcode: buffered.readUInt32LE(4) & 0xffff, body: buffered.subarray(8, size) };
      buffered = buffered.subarray(size);
      if (event.objectId === DISPLAY_ID && event.opcode === 0) {
        failure = new Error(`the compositor reported an error: ${decodeString(event.body, 8).text}`);
      } else {
        events.push(event);
      }
    }
    wake();
  });
  socket.on('error', (err) => { failure ??= err; wake(); });
  socket.on('close', () => { failure ??= new Error('the compositor closed the connection'); wake(); });

  return {
    send(objectId, opcode, args) {
      socket.write(message(objectId, opcode, args));
    },
    async next(accept, what) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const index = events.findIndex(accept);
        if (index !== -1) return events.splice(index, 1)[0];
        if (failure) throw failure;
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`no ${what} from the compositor within ${timeoutMs} ms`);
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, left);
          waiter = () => { clearTimeout(timer); waiter = null; resolve(); };
        });
      }
    },
    // Every event received so far that `accept` takes.
    take(accept) {
      const taken = events.filter(accept);
      for (const e of taken) events.splice(events.indexOf(e), 1);
      return taken;
    },
    close() {
      socket.destroy();
    },
  };
}

// The globals ({ name, interface, version }) after a round trip: every wl_registry.global
// comes before the done of a wl_display.sync sent after get_registry.
async function globals(connection) {
  const REGISTRY = 2;
  const CALLBACK = 3;
  connection.send(DISPLAY_ID, 1, [encodeUint(REGISTRY)]);
  connection.send(DISPLAY_ID, 0, [encodeUint(CALLBACK)]);
  await connection.next((e) => e.objectId === CALLBACK && e.opcode === 0, 'reply to wl_display.sync');
  const found = connection.take((e) => e.objectId === REGISTRY && e.opcode === 0).map(({ body }) => {
    const { text, next } = decodeString(body, 4);
    return { name: body.readUInt32LE(0), interface: text, version: body.readUInt32LE(next) };
  });
  return { registry: REGISTRY, found };
}

// The interfaces that the compositor of `env` offers.
export async function waylandGlobals(env, { timeoutMs = 5000 } = {}) {
  const connection = await connect(env, timeoutMs);
  try {
    return (await globals(connection)).found.map((g) => g.interface);
  } finally {
    connection.close();
  }
}

// A fresh xdg-activation token from the compositor, or null when it offers no xdg_activation_v1.
// `appId` is the program the token is meant for, as a desktop's launcher names it.
export async function activationToken(env, { appId, timeoutMs = 5000 } = {}) {
  const connection = await connect(env, timeoutMs);
  try {
    const { registry, found } = await globals(connection);
    const activation = found.find((g) => g.interface === 'xdg_activation_v1');
    if (!activation) return null;
    const ACTIVATION = 4;
    const TOKEN = 5;
    connection.send(registry, 0, [encodeUint(activation.name), encodeString('xdg_activation_v1'), encodeUint(1), encodeUint(ACTIVATION)]);
    connection.send(ACTIVATION, 1, [encodeUint(TOKEN)]);
    if (appId) connection.send(TOKEN, 1, [encodeString(appId)]);
    connection.send(TOKEN, 3);
    const done = await connection.next((e) => e.objectId === TOKEN && e.opcode === 0, 'xdg_activation_token_v1.done');
    const { text } = decodeString(done.body, 0);
    // A token outlives the object that asked for it.
    connection.send(TOKEN, 4);
    connection.send(ACTIVATION, 0);
    return text;
  } finally {
    connection.close();
  }
}
