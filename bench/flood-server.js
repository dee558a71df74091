// A flood in the server's place: lines of 0 to 300 characters (mostly ASCII, now and then a
// two- or three-byte character, so that writes split characters too), written to standard
// output in 64 KiB writes as fast as the reader takes them. A full pipe makes the write wait
// (EAGAIN is retried), so nothing is lost.
// Installed as pimlo-server, it reads { "bytes": N, "times": FILE } from flood.json in its
// working folder (the launcher starts it in its resource folder) and then, as a server does,
// keeps running until it is ended. Otherwise: node flood-server.js BYTES TIMES_FILE [exit]
// (exit: it ends after the flood).
// TIMES_FILE gets "FIRST_NS LAST_NS": CLOCK_MONOTONIC just before the first write and just
// after the last one returned.
// Options in flood.json: "colour": true gives every line an SGR colour before its number and a
// reset after it, as servers colour their logs; "stderr": true has a sibling write as much to
// standard error meanwhile (its times into TIMES_FILE.stderr; the flood on standard output
// starts once the sibling's has); "chunk": N writes N bytes at a time instead of 64 KiB;
// "errors": true floods standard error alone, and only once TIMES_FILE.go exists: it writes
// one line there first (then TIMES_FILE.up), so that the Errors tab is up and can be brought
// to the front before.
// The tiny-writes storm instead, { "tiny": SECONDS, "times": FILE } (or node flood-server.js
// tiny SECONDS TIMES_FILE [exit]): for SECONDS, one byte per write, as fast as the reader takes
// them, of short lines (so that the view has lines to show); TIMES_FILE then gets
// "FIRST_NS LAST_NS WRITES", the writes made (one that found the pipe full is not one).
'use strict';
const fs = require('fs');

let config;
try {
    // The sibling of a flood on both streams runs in the same folder but takes its arguments.
    if (process.env.FLOOD_SIBLING)
        throw new Error('arguments');
    config = JSON.parse(fs.readFileSync('flood.json', 'utf8'));
} catch {
    config = process.argv[2] === 'tiny'
        ? { tiny: Number(process.argv[3]), times: process.argv[4], exit: process.argv[5] === 'exit' }
        : { bytes: Number(process.argv[2]), times: process.argv[3], exit: process.argv[4] === 'exit' };
    if (process.env.FLOOD_SIBLING)
        Object.assign(config, JSON.parse(process.env.FLOOD_SIBLING));
}

function tinyStorm() {
    // Lines of 20-60 characters, numbered; the clock is read every 1024 writes, so that reading
    // it costs next to nothing beside the writes.
    const lines = [];
    for (let n = 0; n < 4096; ++n)
        lines.push(`tiny ${String(n).padStart(4, '0')} ${'abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'.slice(0, 14 + ((n * 7919) % 41))}\n`);
    const text = Buffer.from(lines.join(''));
    const until = process.hrtime.bigint() + BigInt(Math.round(config.tiny * 1e9));
    let writes = 0;
    let at = 0;
    const first = process.hrtime.bigint();
    let last = first;
    for (;;) {
        if ((writes & 1023) === 0) {
            last = process.hrtime.bigint();
            if (last >= until)
                break;
        }
        try {
            if (fs.writeSync(1, text, at, 1) === 1) {
                ++writes;
                at = at + 1 === text.length ? 0 : at + 1;
            }
        } catch (error) {
            if (error.code !== 'EAGAIN')
                throw error;
        }
    }
    last = process.hrtime.bigint();
    fs.writeFileSync(config.times, `${first} ${last} ${writes}\n`);
}

// Starts the sibling that floods standard error and waits until it has begun.
function startSibling() {
    const { spawn } = require('child_process');
    const started = `${config.times}.stderr-started`;
    const sibling = { colour: config.colour, chunk: config.chunk, started };
    spawn(process.execPath, [__filename, String(config.bytes), `${config.times}.stderr`, 'exit'],
        { stdio: ['ignore', 2, 'inherit'], env: { ...process.env, FLOOD_SIBLING: JSON.stringify(sibling) } });
    const pause = new Int32Array(new SharedArrayBuffer(4));
    for (let waited = 0; !fs.existsSync(started) && waited < 20000; ++waited)
        Atomics.wait(pause, 0, 0, 1);
}

function flood() {
    // The same text on every run: a small generator, not Math.random.
    let seed = 12345;
    const next = () => { seed = (seed * 1103515245 + 12345) >>> 0; return seed >>> 8; };
    const pieces = [];
    let size = 0;
    for (let n = 0; size < 4 * 1024 * 1024; ++n) {
        const length = next() % 301;
        let line = `${n} `.slice(0, length);
        while (line.length < length) {
            const r = next() % 64;
            line += r === 0 ? 'é' : r === 1 ? '漢' : String.fromCharCode(32 + (next() % 95));
        }
        // The colour wraps the line's number (or its start), as a logger colours a level.
        const lead = Math.min(line.length, `${n}`.length);
        const piece = Buffer.from(config.colour
            ? `\x1b[3${1 + (n % 7)}m${line.slice(0, lead)}\x1b[0m${line.slice(lead)}\n`
            : `${line}\n`);
        pieces.push(piece);
        size += piece.length;
    }
    const text = Buffer.concat(pieces);
    const CHUNK = config.chunk || 64 * 1024;
    if (config.stderr)
        startSibling();
    if (config.started)
        fs.writeFileSync(config.started, '');

    const out = config.errors ? 2 : 1;
    if (config.errors) {
        fs.writeSync(out, 'the errors follow\n');
        fs.writeFileSync(`${config.times}.up`, '');
        const pause = new Int32Array(new SharedArrayBuffer(4));
        while (!fs.existsSync(`${config.times}.go`))
            Atomics.wait(pause, 0, 0, 1);
    }

    const total = config.bytes;
    let written = 0;
    const first = process.hrtime.bigint();
    while (written < total) {
        const at = written % text.length;
        const step = Math.min(CHUNK, text.length - at, total - written);
        try {
            written += fs.writeSync(out, text, at, step);
        } catch (error) {
            if (error.code !== 'EAGAIN')
                throw error;
        }
    }
    const last = process.hrtime.bigint();
    fs.writeFileSync(config.times, `${first} ${last}\n`);
}

if (config.tiny !== undefined)
    tinyStorm();
else
    flood();
// As a server does, it keeps running until it is ended.
if (!config.exit)
    setInterval(() => {}, 1 << 30);
