#!/bin/sh
# Builds the output benchmark in build-perf/bench and runs it; prints one table of figures.
# Exits non-zero only when it cannot run.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-perf/bench"
node=$(command -v node || true)
if [ -z "$node" ]; then
    echo "bench: node is missing (apt-get install nodejs)" >&2
    exit 2
fi
cmake -S "$root/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target output_bench >/dev/null
QT_QPA_PLATFORM=offscreen "$build/output_bench" "$node" "$root/bench/flood.js" "${BENCH_BYTES:-100000000}"
