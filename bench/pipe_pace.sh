#!/bin/sh
# What sets the pipe reader's pace, the end-to-end flood's anchor: the same writer
# (flood-server.js, 64 KiB writes) into a plain reader, several ways, each REPEATS times
# interleaved; prints the median MB/s of each. Run by hand: bench/pipe_pace.sh [BYTES [REPEATS]]
# (defaults 100000000 and 7); needs bench/build/bench/pipe_reader (bench/run.sh builds it).
#  - cat, timed as the anchor once was: the writer's own first -> last write returned;
#  - pipe_reader, first byte written -> last byte read (the anchor now);
#  - the same, from the writer's start (node's own start-up counted);
#  - the same with writer and reader on one core, and on two given cores (taskset);
#  - the same with 1 MiB writes;
#  - the same with a reader taking 4 KiB a read;
#  - the same with a 1 MiB pipe (the size the launcher asks for its server's pipes).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
reader="${BENCH_BUILD_DIR:-$root/bench/build}/bench/pipe_reader"
flood="$root/bench/flood-server.js"
bytes="${1:-100000000}"
repeats="${2:-7}"
[ -x "$reader" ] || { echo "pipe_pace: build $reader first (bench/run.sh does)" >&2; exit 2; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pipe-pace.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# NB: flood-server.js takes flood.json from its working folder first: run where there is none.
cd "$tmp"
ncpu=$(nproc)
a=$((ncpu - 1))
b=$((ncpu - 2))

mbps() { awk -v b="$bytes" -v ns="$1" 'BEGIN { printf "%.0f\n", b / (ns / 1e9) / 1e6 }'; }

# One way: NAME COMMAND... (the command gets the writer's times file as $W and the reader's as $R).
one() {
    name=$1
    shift
    W="$tmp/w" R="$tmp/r" sh -c "$*" 2>/dev/null
    read -r wf wl <"$tmp/w"
    case "$name" in
    cat) echo $((wl - wf)) ;;
    *)
        read -r _ rl _ <"$tmp/r"
        echo $((rl - wf))
        ;;
    esac
    rm -f "$tmp/w" "$tmp/r"
}

ways="cat reader one-core two-cores 1MiB-writes 4KiB-reads 1MiB-pipe start-up"
for way in $ways; do : >"$tmp/$way"; done
i=0
while [ "$i" -lt "$repeats" ]; do
    for way in $ways; do
        case "$way" in
        cat) ns=$(one cat "node '$flood' $bytes \$W exit | cat >/dev/null") ;;
        reader) ns=$(one reader "node '$flood' $bytes \$W exit | '$reader' \$R") ;;
        one-core) ns=$(one reader "taskset -c $a node '$flood' $bytes \$W exit | taskset -c $a '$reader' \$R") ;;
        two-cores) ns=$(one reader "taskset -c $a node '$flood' $bytes \$W exit | taskset -c $b '$reader' \$R") ;;
        1MiB-writes)
            printf '{"bytes":%s,"times":"%s","chunk":1048576,"exit":true}' "$bytes" "$tmp/w" >"$tmp/flood.json"
            ns=$(one reader "cd '$tmp' && node '$flood' | '$reader' \$R")
            rm -f "$tmp/flood.json"
            ;;
        4KiB-reads) ns=$(one reader "node '$flood' $bytes \$W exit | '$reader' \$R 4096") ;;
        1MiB-pipe) ns=$(one reader "node '$flood' $bytes \$W exit | '$reader' \$R 131072 1048576") ;;
        start-up)
            t0=$(date +%s%N)
            node "$flood" "$bytes" "$tmp/w" exit | "$reader" "$tmp/r"
            t1=$(date +%s%N)
            ns=$((t1 - t0))
            rm -f "$tmp/w" "$tmp/r"
            ;;
        esac
        echo "$ns" >>"$tmp/$way"
    done
    i=$((i + 1))
done
echo "| way ($((bytes / 1000000)) MB, medians of $repeats, load average $(cut -d' ' -f1 /proc/loadavg)) | MB/s |"
echo "|---|---|"
for way in $ways; do
    ns=$(sort -n "$tmp/$way" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    case "$way" in
    cat) label="cat > /dev/null, the writer's first -> last write (the old anchor)" ;;
    reader) label="pipe_reader, first byte written -> last byte read (the anchor)" ;;
    one-core) label="the same, writer and reader on one core" ;;
    two-cores) label="the same, writer and reader on two given cores" ;;
    1MiB-writes) label="the same, 1 MiB writes" ;;
    4KiB-reads) label="the same, 4 KiB reads" ;;
    1MiB-pipe) label="the same, a 1 MiB pipe" ;;
    start-up) label="the same, from before the writer's start to the reader's end (node's start-up counted)" ;;
    esac
    echo "| $label | $(mbps "$ns") |"
done
