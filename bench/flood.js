// Writes ~100-byte lines to standard output as fast as Node can: large synchronous writes,
// retried on EAGAIN so a full pipe (back-pressure) slows the writer instead of losing text.
// Then reports when the last byte left, in ms since the epoch: into the file named second,
// or on standard error. With a third argument "stderr-too", a sibling writes the same flood to
// this writer's standard error meanwhile. FLOOD_COLOUR=1 colours each line's number as servers
// colour their logs (an SGR sequence before it and a reset after it, 9 bytes more a line).
'use strict';
const fs = require('fs');
const total = Number(process.argv[2] || 100 * 1000 * 1000);
if (process.argv[4] === 'stderr-too') {
    const { spawn } = require('child_process');
    spawn(process.execPath, [__filename, String(total), ''], { stdio: ['ignore', 2, 'ignore'] });
}
const line = 'x'.repeat(88);
let blockText = '';
const colour = process.env.FLOOD_COLOUR === '1';
for (let i = 0; blockText.length < 1024 * 1024; ++i) {
    const number = String(i % 100000).padStart(9, '0');
    blockText += (colour ? `\x1b[3${1 + i % 7}m${number}\x1b[0m` : number) + ' ' + line + '\n';
}
const buffer = Buffer.from(blockText);
let written = 0;
while (written < total) {
    const at = written % buffer.length;
    const size = Math.min(buffer.length - at, total - written);
    try {
        written += fs.writeSync(1, buffer, at, size);
    } catch (error) {
        if (error.code !== 'EAGAIN')
            throw error;
    }
}
const end = `${performance.timeOrigin + performance.now()}\n`;
if (process.argv[3])
    fs.writeFileSync(process.argv[3], end);
else
    fs.writeSync(2, `END ${end}`);
// The sibling, if any, goes on by itself; this writer's end is the end of standard output.
process.exit(0);
