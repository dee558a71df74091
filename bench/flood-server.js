// A flood in the server's place: lines of 0 to 300 characters (mostly ASCII, now and then a
// two- or three-byte character, so that writes split characters too), written to standard
// output in 64 KiB writes as fast as the reader takes them. A full pipe makes the write wait
// (EAGAIN is retried), so nothing is lost.
// Installed as pimlo-server, it reads { "bytes": N, "times": FILE } from flood.json in its
// working folder (the launcher starts it in its resource folder) and then, as a server does,
// keeps running until it is ended. Otherwise: node flood-server.js BYTES TIMES_FILE [exit].
// TIMES_FILE gets "FIRST_NS LAST_NS": CLOCK_MONOTONIC just before the first write and just
// after the last one returned.
'use strict';
const fs = require('fs');

let config;
try {
    config = JSON.parse(fs.readFileSync('flood.json', 'utf8'));
} catch {
    config = { bytes: Number(process.argv[2]), times: process.argv[3], exit: process.argv[4] === 'exit' };
}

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
if (!config.exit)
    setInterval(() => {}, 1 << 30);
