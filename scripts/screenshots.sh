#!/usr/bin/env bash
# Renders screenshots of the launcher window under Xvfb + openbox into docs/screenshots/:
# idle (as it opens, before the server starts), running with output, the quit question after Ctrl+Q,
# and the running window at 2x scale. Usage: scripts/screenshots.sh [path/to/pimlo-launcher]
set -euo pipefail
cd "$(dirname "$0")/.."
launcher="$(realpath "${1:-build/stage/bin/pimlo-launcher}")"
out="$PWD/docs/screenshots"
for tool in Xvfb openbox xdotool xwd convert; do
    command -v "$tool" >/dev/null || { echo "missing $tool: apt-get install xvfb openbox xdotool x11-apps imagemagick" >&2; exit 1; }
done
mkdir -p "$out"
work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; done
    sleep 0.5
    for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# Polls a command until it succeeds, for at most 20 s.
wait_for() {
    local what="$1"; shift
    for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    echo "timed out waiting for $what" >&2
    tail -n 20 "$work"/*/trace >&2 || true
    exit 1
}

start_desktop() {  # size
    setsid Xvfb -displayfd 4 -screen 0 "$1" -nolisten tcp 4>"$work/display" 2>/dev/null &
    pids+=($!)
    wait_for "Xvfb" test -s "$work/display"
    export DISPLAY=":$(head -1 "$work/display")"
    setsid openbox --sm-disable >/dev/null 2>&1 &
    pids+=($!)
    wait_for "openbox" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
}

# A launcher of its own: fresh HOME and settings, a free port; $2 is the binary to run.
start_launcher() {  # name binary [env...]
    local name="$1" binary="$2"; shift 2
    local home="$work/$name"
    mkdir -p "$home/home" "$home/config/pimlo-launcher"
    mkdir -m 700 "$home/runtime"
    local port; port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    printf '[General]\nport=%s\n' "$port" >"$home/config/pimlo-launcher/pimlo-launcher.conf"
    env HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/runtime" \
        QT_QPA_PLATFORM=xcb LANG=C.UTF-8 "$@" setsid "$binary" >"$home/trace" 2>&1 &
    launcher_pid=$!
    pids+=("$launcher_pid")
    wait_for "the $name window" xdotool search --onlyvisible --pid "$launcher_pid" --name '^PIMLO Launcher$'
    window=$(xdotool search --onlyvisible --pid "$launcher_pid" --name '^PIMLO Launcher$' | head -1)
}

shoot() {  # file [window id; default the whole screen] [settle seconds]
    sleep "${3:-0.5}"
    if [[ -n "${2:-}" ]]; then xwd -silent -frame -id "$2" >"$work/shot.xwd"; else xwd -silent -root >"$work/shot.xwd"; fi
    # 64 colours keep the PNGs small; the window has few.
    convert "$work/shot.xwd" -trim +repage -colors 64 -strip -define png:compression-level=9 "$out/$1"
    echo "$out/$1 ($(stat -c %s "$out/$1") bytes)"
}

stop_launcher() {
    kill -TERM "$launcher_pid"
    wait_for "the launcher to end" sh -c "! kill -0 $launcher_pid"
}

start_desktop 1280x800x24

# Idle: the window as it opens, in the launch pause before the server starts.
start_launcher idle "$launcher"
shoot idle.png "$window" 0.2
if grep -q "about to launch process with id=[1-9]" "$work/idle/trace"; then
    echo "the server started before the idle screenshot; run again on a quieter machine" >&2
    exit 1
fi
stop_launcher

start_launcher running "$launcher"
wait_for "server output" grep -q "about to launch process with id=[1-9]" "$work/running/trace"
sleep 2
shoot running.png "$window"

xdotool windowactivate --sync "$window"
xdotool key --clearmodifiers ctrl+q
wait_for "the quit question" sh -c "[ \$(xdotool search --onlyvisible --pid $launcher_pid | wc -l) -ge 2 ]"
dialog=$(xdotool search --onlyvisible --pid "$launcher_pid" | grep -vx "$window" | head -1)
shoot quit-question.png "$dialog" 1.5
xdotool key --clearmodifiers Escape
stop_launcher

start_desktop 2560x1600x24
start_launcher scaled "$launcher" QT_SCALE_FACTOR=2
wait_for "server output" grep -q "about to launch process with id=[1-9]" "$work/scaled/trace"
sleep 2
shoot running-2x.png "$window"
stop_launcher
