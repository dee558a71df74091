#!/usr/bin/python3
"""Reports when processes end, for the quit figures: `exitwatch.py PID...` opens a pidfd for
each (Linux 5.3 and later; any process, not only a child), prints "ready", then one line
"PID MONOTONIC_NS" as each one exits (its pidfd turns readable once it has exited, before
its parent collects it), on CLOCK_MONOTONIC, the clock of Node's process.hrtime. Ends when
all have exited.
"""

import os
import select
import sys
import time

fds = {os.pidfd_open(int(pid)): int(pid) for pid in sys.argv[1:]}
poller = select.poll()
for fd in fds:
    poller.register(fd, select.POLLIN)
print('ready', flush=True)
while fds:
    for fd, _ in poller.poll():
        at = time.monotonic_ns()
        print(f'{fds.pop(fd)} {at}', flush=True)
        poller.unregister(fd)
