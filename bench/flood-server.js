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
// The tiny-writes storm instead, { "tiny": SECONDS, "times": FILE } (or node flood-server.js
// tiny SECONDS TIMES_FILE [exit]): for SECONDS, one byte per write, as fast as the reader takes
// them, of short lines (so that the view has lines to show); TIMES_FILE then gets
// "FIRST_NS LAST_NS WRITES", the writes made (one that found the pipe full is not one).
'use strict';
const fs = require('fs');

let config;
try {
    config = JSON.parse(fs.readFileSync('flood.json', 'utf8'));
} catch {
    config = process.argv[2] === 'tiny'
        ? { tiny: Number(process.argv[3]), times: process.argv[4], exit: process.argv[5] === 'exit' }
        : { bytes: Number(process.argv[2]), times: process.argv[3], exit: process.argv[4] === 'exit' };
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
        const piece = Buffer.from(`${line}\n`);
        pieces.push(piece);
        size += piece.length;
    }
    const text = Buffer.concat(pieces);
    const CHUNK = 64 * 1024;

    const total = config.bytes;
    let written = 0;
    const first = process.hrtime.bigint();
    while (written < total) {
        const at = written % text.length;
        const step = Math.min(CHUNK, text.length - at, total - written);
        try {
            written += fs.writeSync(1, text, at, step);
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
