#!/usr/bin/env python3
"""The launcher's start on settings files it cannot use: for each case, a fresh config folder
with that item at the settings file's place, the launcher run under Qt's offscreen platform,
and the time from its start to the start-up's "DidLoad:" trace line (the window made, the
settings read and written) with the launcher's peak memory (VmHWM) then. A start that prints
no such line within the ceiling is reported as held.

    bench/settings_start.py [LAUNCHER ...]     (default: build/stage/bin/pimlo-launcher)

SETTINGS_START_RUNS: starts per case (default 3; the median is printed).
SETTINGS_START_CEILING: seconds a start may take before it counts as held (default 20).
"""

import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = int(os.environ.get("SETTINGS_START_RUNS", "3"))
CEILING = float(os.environ.get("SETTINGS_START_CEILING", "20"))
GIGABYTE = 1 << 30
PASSWD = "root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"


def make_none(path):
    pass


def make_fifo(path):
    os.mkfifo(path, 0o600)


def make_gigabyte(path):
    with open(path, "wb") as f:
        f.write(b"[General]\nport=8123\n")
        f.truncate(GIGABYTE)


def make_foreign_link(path):
    foreign = os.path.join(os.path.dirname(os.path.dirname(path)), "passwd")
    with open(foreign, "w") as f:
        f.write(PASSWD)
    os.symlink(foreign, path)


CASES = [
    ("no settings file", make_none),
    ("a FIFO", make_fifo),
    ("1 GiB (sparse)", make_gigabyte),
    ("link to a passwd copy", make_foreign_link),
]


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def start(launcher, make):
    """Seconds to the DidLoad line and the peak memory then, or None when held; and what
    became of a foreign file behind a link."""
    with tempfile.TemporaryDirectory(prefix="pimlo-settings-start-") as home:
        config = os.path.join(home, "config", "pimlo-launcher")
        runtime = os.path.join(home, "runtime")
        os.makedirs(config)
        os.makedirs(runtime, mode=0o700)
        settings = os.path.join(config, "pimlo-launcher.conf")
        make(settings)
        env = dict(os.environ)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_RUNTIME_DIR": runtime,
            "QT_QPA_PLATFORM": "offscreen",
        })
        began = time.monotonic()
        child = subprocess.Popen([launcher], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                 start_new_session=True)
        seconds, peak, seen = None, 0, b""
        try:
            while time.monotonic() - began < CEILING:
                ready, _, _ = select.select([child.stdout], [], [], 0.05)
                if not ready:
                    continue
                chunk = os.read(child.stdout.fileno(), 65536)
                if not chunk:
                    break
                seen += chunk
                if b"DidLoad:" in seen:
                    seconds = time.monotonic() - began
                    peak = peak_kib(child.pid)
                    break
        finally:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        foreign = os.path.join(home, "config", "passwd")
        kept = None
        if os.path.exists(foreign):
            with open(foreign) as f:
                kept = f.read() == PASSWD and len(os.listdir(os.path.join(home, "config"))) == 2
        return seconds, peak, kept


def main():
    launchers = sys.argv[1:] or [os.path.join(ROOT, "build", "stage", "bin", "pimlo-launcher")]
    print(f"{'launcher':<48} {'settings file':<24} {'to DidLoad':>12} {'peak memory':>12}  note")
    for launcher in launchers:
        for name, make in CASES:
            results = [start(launcher, make) for _ in range(RUNS)]
            held = [r for r in results if r[0] is None]
            note = ""
            if results[0][2] is not None:
                note = "passwd copy untouched" if all(r[2] for r in results) else "passwd copy moved or written"
            if held:
                print(f"{launcher[-48:]:<48} {name:<24} {'held':>12} {'':>12}  "
                      f"{len(held)} of {RUNS} starts printed nothing in {CEILING:.0f} s {note}")
                continue
            seconds = statistics.median(r[0] for r in results)
            peak = statistics.median(r[1] for r in results)
            print(f"{launcher[-48:]:<48} {name:<24} {seconds * 1000:>9.0f} ms {peak / 1024:>9.0f} MiB  {note}")


if __name__ == "__main__":
    main()
