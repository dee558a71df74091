#!/bin/sh
# Builds the benchmarks and runs them.
#
# bench/run.sh: the headline rows, end to end, each twice: on the machine as it is ("quiet") and
# with a fixed background load that this script starts (one busy process for every two cores),
# printed side by side with the load average of each row's runs:
#  - floods (flood_bench.mjs headline: the real launcher, installed with bench/flood-server.js as
#    its server, under Xvfb + openbox, the screen read back every few ms): throughput against a
#    plain pipe reader fed by the same writer in the same round, a coloured flood, as much on
#    standard error, the accessibility bus with a listener;
#  - start-up and idle resident against a minimal QMainWindow, quit line to launcher gone
#    (desktop_bench.mjs).
# BENCH_ROWS: any of throughput,colour,stderr,errors,a11y,startup (default all of them).
# BENCH_BYTES: flood sizes in bytes, comma-separated (default 10000000,100000000,1000000000).
# BENCH_ROUNDS: interleaved rounds of each flood (>= 3, default 5); BENCH_STARTUP_RUNS: start-up
# pairs (default 7). BENCH_SHORT=1: 10 and 100 MB, 5 start-up pairs.
# BENCH_PHASES: quiet,loaded (default both, in that order). BENCH_LOAD: busy processes in the
# loaded phase (default: the cores / 2). A run's loaded phase never overlaps another run's phase on
# one machine (it waits for them, and they for it), so that the load stays the one asked for and a
# quiet phase never runs under another's load.
# BENCH_LAUNCHER: a launcher to measure instead of this tree's (to compare builds): an installed
# or staged one, PREFIX/bin/pimlo-launcher beside PREFIX/share (the start-up rows run its server).
# BENCH_COMPARE: a second launcher (as BENCH_LAUNCHER) whose floods run beside this one's in the
# same rounds, with rows of their own and its times against this one's (start-ups: in the same
# rounds as this one's and the minimal window's).
# BENCH_OUT: a folder to keep each phase's JSON and per-run lines in.
#
# bench/run.sh desktop: the output path (output_bench, offscreen platform) and, under Xvfb +
# openbox, xterm showing the same flood, the launcher's start-up and idle memory against a
# minimal Qt Widgets window, and the server's quit line to the launcher gone (desktop_bench.mjs).
# BENCH_BYTES there: one flood size (default 100000000). BENCH_RUNS: xterm runs (>= 3, default 3).
# BENCH_SKIP_DESKTOP=1 (with or without "desktop"): the output path only.
# bench/run.sh flood: the end-to-end flood table (flood_bench.mjs: the real launcher beside a pipe
# reader, a QPlainTextEdit viewer and xterm; its FLOOD_* settings are described there).
# bench/run.sh capture: the standard output capture's worker alone (capture_bench: each step's
# cost per MB, then the worker's CPU per MB with a writer flooding its pipe; BENCH_MB, default 256).
# bench/run.sh tiny: the tiny-writes storm (flood_bench.mjs tiny: one byte per write for
# FLOOD_TINY_SECONDS, default 10, into the real launcher; key latency, its CPU, and the
# writes per second beside a pipe reader's; FLOOD_TINY_PERF=FILE adds a profiled storm).
#
# BENCH_BUILD_DIR: build folder (default bench/build). BENCH_JOBS: build jobs (default 3).
# Exits non-zero only when it cannot run (a tool missing, a build failing).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${BENCH_BUILD_DIR:-$root/bench/build}"
jobs="${BENCH_JOBS:-3}"
mode="${1:-headline}"
[ "${BENCH_SKIP_DESKTOP:-0}" = 1 ] && [ "$mode" != flood ] && [ "$mode" != tiny ] && mode=output
case "$mode" in
headline | desktop | output | flood | tiny | capture) ;;
*)
    echo "usage: bench/run.sh [headline | desktop | flood | tiny | capture]" >&2
    exit 2
    ;;
esac

missing=""
need() { # need PROGRAM PACKAGE
    [ -x "$1" ] || command -v "$1" >/dev/null 2>&1 || missing="$missing $2"
}
need node nodejs
need cmake cmake
need ninja ninja-build
if [ "$mode" != output ] && [ "$mode" != capture ]; then
    need /usr/bin/Xvfb xvfb
    need /usr/bin/openbox openbox
    need /usr/bin/dbus-daemon dbus-daemon
    need /usr/bin/xprop x11-utils
    need /usr/bin/python3 python3
    need pkg-config pkg-config
    pkg-config --exists xcb 2>/dev/null || missing="$missing libxcb1-dev"
fi
if [ "$mode" = desktop ]; then
    need /usr/bin/xterm xterm
    need /usr/bin/time time
fi
if [ "$mode" = headline ] || [ "$mode" = flood ] || [ "$mode" = tiny ]; then
    need /usr/libexec/at-spi-bus-launcher at-spi2-core
    need flock util-linux
    /usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null || missing="$missing python3-gi gir1.2-atspi-2.0"
    pkg-config --exists xcb-damage 2>/dev/null || missing="$missing libxcb-damage0-dev"
    pkg-config --exists xcb-xtest 2>/dev/null || missing="$missing libxcb-xtest0-dev"
    [ "$mode" = flood ] && need /usr/bin/xterm xterm
    [ -n "${FLOOD_TINY_PERF:-}" ] && need /usr/bin/perf linux-perf
fi
if [ -n "$missing" ]; then
    echo "bench: missing:$missing (apt-get install$missing, or scripts/install-deps.sh; BENCH_SKIP_DESKTOP=1 for the output path only)" >&2
    exit 2
fi
node=$(command -v node)

cmake -S "$root/bench" -B "$build/bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
case "$mode" in
output) targets="output_bench" ;;
capture) targets="capture_bench" ;;
desktop) targets="output_bench minimal_window mapwatch" ;;
headline) targets="minimal_window mapwatch xprobe pipe_reader" ;;
*) targets="mapwatch xprobe pipe_reader plaintext_viewer" ;;
esac
# shellcheck disable=SC2086
cmake --build "$build/bench" --parallel "$jobs" --target $targets >/dev/null

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pimlo-bench.XXXXXX")
load_pids=""
child=""
# Runs a command in the background and waits for it, so that a signal to this script is taken
# at once (sh takes it only once a foreground command ends) and the command is ended with it.
run() {
    "$@" &
    child=$!
    status=0
    wait "$child" || status=$?
    child=""
    return "$status"
}
stop_load() {
    for pid in $load_pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $load_pids; do wait "$pid" 2>/dev/null || true; done
    load_pids=""
}
# NB: the load ends on every way out: here on exit and on a signal, and by itself (each busy
# process looks every few ms whether this script still runs) if this script is killed outright.
trap '[ -n "$child" ] && kill "$child" 2>/dev/null && wait "$child" 2>/dev/null; stop_load; rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [ "$mode" = capture ]; then
    "$build/bench/capture_bench" "${BENCH_MB:-256}"
    exit 0
fi
if [ "$mode" = output ]; then
    QT_QPA_PLATFORM=offscreen "$build/bench/output_bench" "$node" "$root/bench/flood.js" "${BENCH_BYTES:-100000000}"
    exit 0
fi

# The real launcher, built on its own as a user would build it.
launcher="${BENCH_LAUNCHER:-}"
if [ -z "$launcher" ]; then
    cmake -S "$root" -B "$build/launcher" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIMLO_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build/launcher" --parallel "$jobs" >/dev/null
    launcher="$build/launcher/stage/bin/pimlo-launcher"
fi
launcher=$(cd "$(dirname "$launcher")" && pwd)/$(basename "$launcher")
compare="${BENCH_COMPARE:-}"
[ -z "$compare" ] || compare=$(cd "$(dirname "$compare")" && pwd)/$(basename "$compare")

if [ "$mode" = flood ]; then
    exec "$node" "$root/bench/flood_bench.mjs" "$launcher" "$build/bench"
fi
if [ "$mode" = tiny ]; then
    exec "$node" "$root/bench/flood_bench.mjs" "$launcher" "$build/bench" tiny
fi
if [ "$mode" = desktop ]; then
    bytes="${BENCH_BYTES:-100000000}"
    BENCH_FIGURES="$tmp/figures" QT_QPA_PLATFORM=offscreen \
        "$build/bench/output_bench" "$node" "$root/bench/flood.js" "$bytes" >"$tmp/table"
    if ! "$node" "$root/bench/desktop_bench.mjs" "$launcher" \
            "$build/bench/minimal_window" "$build/bench/mapwatch" "$root/bench/flood.js" "$bytes" \
            "$tmp/table" "$tmp/figures"; then
        cat "$tmp/table"
        echo "(desktop rows not measured: the private X display could not be set up, see above)"
    fi
    exit 0
fi

# The headline rows.
rows="${BENCH_ROWS:-throughput,colour,stderr,errors,a11y,startup}"
sizes="${BENCH_BYTES:-10000000,100000000,1000000000}"
startup_runs="${BENCH_STARTUP_RUNS:-7}"
if [ "${BENCH_SHORT:-0}" = 1 ]; then
    sizes="${BENCH_BYTES:-10000000,100000000}"
    startup_runs="${BENCH_STARTUP_RUNS:-5}"
fi
phases=$(echo "${BENCH_PHASES:-quiet,loaded}" | tr ',' ' ')
cores=$(nproc)
busy="${BENCH_LOAD:-$((cores / 2))}"
[ "$busy" -ge 1 ] || busy=1
out="${BENCH_OUT:-$tmp}"
mkdir -p "$out"
mb_sizes=""
for b in $(echo "$sizes" | tr ',' ' '); do mb_sizes="$mb_sizes${mb_sizes:+,}$((b / 1000000))"; done
flood_rows=""
for r in $(echo "$rows" | tr ',' ' '); do
    case "$r" in
    throughput | colour | stderr | errors | a11y) flood_rows="$flood_rows${flood_rows:+,}$r" ;;
    startup) ;;
    *)
        echo "bench: BENCH_ROWS: unknown row $r (throughput, colour, stderr, errors, a11y, startup)" >&2
        exit 2
        ;;
    esac
done

start_load() { # start_load COUNT: COUNT processes that keep a core busy until this script ends
    i=0
    while [ "$i" -lt "$1" ]; do
        sh -c 'while kill -0 "$1" 2>/dev/null; do n=0; while [ $n -lt 20000 ]; do n=$((n + 1)); done; done' busy $$ 9>&- &
        load_pids="$load_pids $!"
        i=$((i + 1))
    done
}

for phase in $phases; do
    # NB: another run's fixed load would make this one's quiet phase a loaded one: a quiet phase
    # shares the lock with other quiet phases, a loaded phase holds it alone.
    exec 9>>"${TMPDIR:-/tmp}/pimlo-bench-load.lock"
    case "$phase" in
    quiet)
        flock -n -s 9 || { echo "bench: waiting for another bench/run.sh's loaded phase to end" >&2 && flock -s 9; }
        ;;
    loaded)
        flock -n 9 || { echo "bench: waiting for other bench/run.sh phases to end" >&2 && flock 9; }
        start_load "$busy"
        sleep 2
        ;;
    *)
        echo "bench: BENCH_PHASES: unknown phase $phase (quiet, loaded)" >&2
        exit 2
        ;;
    esac
    echo "bench: $phase phase (load average $(cut -d' ' -f1-3 /proc/loadavg)$([ "$phase" = loaded ] && echo ", $busy busy processes on $cores cores"))" >&2
    if [ -n "$flood_rows" ]; then
        HEADLINE_SIZES="$mb_sizes" HEADLINE_ROWS="$flood_rows" FLOOD_RUNS="${BENCH_ROUNDS:-5}" HEADLINE_COMPARE="$compare" \
            run "$node" "$root/bench/flood_bench.mjs" "$launcher" "$build/bench" headline "$out/$phase-flood.json" \
            2>"$out/$phase-flood.log" 9>&- || echo "bench: the $phase floods failed, see $out/$phase-flood.log:" "$(tail -3 "$out/$phase-flood.log")" >&2
    fi
    case ",$rows," in
    *,startup,*)
        DESKTOP_JSON="$out/$phase-startup.json" BENCH_STARTUP_RUNS="$startup_runs" DESKTOP_COMPARE="$compare" \
            run "$node" "$root/bench/desktop_bench.mjs" "$launcher" "$build/bench/minimal_window" \
            "$build/bench/mapwatch" "$root/bench/flood.js" 0 /dev/null /dev/null \
            2>"$out/$phase-startup.log" 9>&- || echo "bench: the $phase start-ups failed, see $out/$phase-startup.log:" "$(tail -3 "$out/$phase-startup.log")" >&2
        ;;
    esac
    stop_load
    exec 9>&-
done

# shellcheck disable=SC2086
"$node" "$root/bench/report.mjs" "$out" $phases
echo "(BENCH_ROWS=$rows BENCH_BYTES=$sizes BENCH_ROUNDS=${BENCH_ROUNDS:-5} BENCH_STARTUP_RUNS=$startup_runs bench/run.sh; loaded: $busy busy processes on $cores cores; launcher $launcher${compare:+; compared with $compare})"
