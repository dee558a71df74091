#!/bin/sh
# Builds the benchmarks and runs them; prints one table of figures:
#  - the output path (output_bench, offscreen platform),
#  - under Xvfb + openbox: xterm showing the same flood, the launcher's start-up and idle memory
#    against a minimal Qt Widgets window, and the server's quit line to the launcher gone
#    (desktop_bench.mjs, the real launcher binary built from this tree).
# BENCH_BYTES: flood size (default 100000000). BENCH_RUNS: xterm runs (>= 3, default 3).
# BENCH_STARTUP_RUNS: launcher and minimal window starts (default 7).
# BENCH_BUILD_DIR: build folder (default bench/build). BENCH_SKIP_DESKTOP=1: output path only.
# bench/run.sh flood: the end-to-end flood table instead (flood_bench.mjs: the real launcher
# binary under Xvfb + openbox, beside a pipe reader, a QPlainTextEdit viewer and xterm; its
# FLOOD_* settings are described there).
# bench/run.sh tiny: the tiny-writes storm instead (flood_bench.mjs tiny: one byte per write
# for FLOOD_TINY_SECONDS, default 10, into the real launcher; key latency, its CPU, and the
# writes per second beside a pipe reader's; FLOOD_TINY_PERF=FILE adds a profiled storm).
# Exits non-zero only when it cannot run (a tool missing, a build failing).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${BENCH_BUILD_DIR:-$root/bench/build}"
bytes="${BENCH_BYTES:-100000000}"
desktop=1
[ "${BENCH_SKIP_DESKTOP:-0}" = 1 ] && desktop=0
flood=0
mode=flood
case "${1:-}" in
flood | tiny) flood=1 && desktop=1 && mode=$1 ;;
esac

missing=""
need() { # need PROGRAM PACKAGE
    [ -x "$1" ] || command -v "$1" >/dev/null 2>&1 || missing="$missing $2"
}
need node nodejs
need cmake cmake
need ninja ninja-build
if [ "$desktop" = 1 ]; then
    need /usr/bin/Xvfb xvfb
    need /usr/bin/openbox openbox
    need /usr/bin/xterm xterm
    need /usr/bin/time time
    need /usr/bin/dbus-daemon dbus-daemon
    need /usr/bin/xprop x11-utils
    need pkg-config pkg-config
    pkg-config --exists xcb 2>/dev/null || missing="$missing libxcb1-dev"
fi
if [ "$flood" = 1 ]; then
    need /usr/bin/python3 python3-gi
    need /usr/libexec/at-spi-bus-launcher at-spi2-core
    pkg-config --exists xcb-damage 2>/dev/null || missing="$missing libxcb-damage0-dev"
    pkg-config --exists xcb-xtest 2>/dev/null || missing="$missing libxcb-xtest0-dev"
    [ -n "${FLOOD_TINY_PERF:-}" ] && need /usr/bin/perf linux-perf
fi
if [ -n "$missing" ]; then
    echo "bench: missing:$missing (apt-get install$missing; or BENCH_SKIP_DESKTOP=1 for the output path only)" >&2
    exit 2
fi
node=$(command -v node)

cmake -S "$root/bench" -B "$build/bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets="output_bench"
[ "$desktop" = 1 ] && targets="output_bench minimal_window mapwatch"
[ "$flood" = 1 ] && targets="mapwatch xprobe plaintext_viewer"
# shellcheck disable=SC2086
cmake --build "$build/bench" --target $targets >/dev/null

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pimlo-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

if [ "$desktop" = 0 ]; then
    QT_QPA_PLATFORM=offscreen "$build/bench/output_bench" "$node" "$root/bench/flood.js" "$bytes"
    exit 0
fi

# The real launcher, built on its own as a user would build it.
cmake -S "$root" -B "$build/launcher" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIMLO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build/launcher" >/dev/null

if [ "$flood" = 1 ]; then
    if [ "$mode" = tiny ]; then
        exec "$node" "$root/bench/flood_bench.mjs" "$build/launcher/stage/bin/pimlo-launcher" "$build/bench" tiny
    fi
    exec "$node" "$root/bench/flood_bench.mjs" "$build/launcher/stage/bin/pimlo-launcher" "$build/bench"
fi

BENCH_FIGURES="$tmp/figures" QT_QPA_PLATFORM=offscreen \
    "$build/bench/output_bench" "$node" "$root/bench/flood.js" "$bytes" >"$tmp/table"
if ! "$node" "$root/bench/desktop_bench.mjs" "$build/launcher/stage/bin/pimlo-launcher" \
        "$build/bench/minimal_window" "$build/bench/mapwatch" "$root/bench/flood.js" "$bytes" \
        "$tmp/table" "$tmp/figures"; then
    cat "$tmp/table"
    echo "(desktop rows not measured: the private X display could not be set up, see above)"
fi
