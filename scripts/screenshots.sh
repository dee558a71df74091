#!/usr/bin/env bash
# Renders screenshots of the installed launcher under Xvfb + openbox into docs/screenshots/, each
# with its window frame: idle (as it opens, before the server starts), running with the server's
# log after a few requests, Find with a match, the Server menu, the quit question after Ctrl+Q,
# the Errors tab of a server that failed (its port taken), a server that ended by itself, a dark
# palette, the tray icon with its menu open in an XEmbed tray (trayer) while the server runs, and
# the running window at 2x scale. The build is installed into a temporary root whose usr/ lies
# over /usr in a private mount namespace, so the window shows /usr/share/pimlo-launcher/... as on
# a user's machine; the server listens on port 8000. Needs root or unprivileged user namespaces.
# Usage: scripts/screenshots.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
out="$PWD/docs/screenshots"
port=8000
for tool in Xvfb openbox xdotool xwd xwininfo convert unshare curl trayer; do
    command -v "$tool" >/dev/null || { echo "missing $tool: apt-get install xvfb openbox xdotool x11-apps x11-utils imagemagick util-linux curl trayer" >&2; exit 1; }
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

port_free() {
    python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1",int(sys.argv[1])))' "$port"
}

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
unshare_args=(-m --propagation private)
[[ $(id -u) -eq 0 ]] || unshare_args=(-r "${unshare_args[@]}")
# Proves the overlay works here before any window starts.
unshare "${unshare_args[@]}" sh -c 'mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr && test -x /usr/bin/pimlo-launcher' sh "$work/root" || {
    echo "cannot lay the installed tree over /usr in a mount namespace" >&2; exit 1; }

start_desktop() {  # size
    setsid Xvfb -displayfd 4 -screen 0 "$1" -nolisten tcp 4>"$work/display" 2>/dev/null &
    pids+=($!)
    wait_for "Xvfb" test -s "$work/display"
    export DISPLAY=":$(head -1 "$work/display")"
    setsid openbox --sm-disable >/dev/null 2>&1 &
    pids+=($!)
    wait_for "openbox" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
}

# A launcher of its own, the installed copy: fresh HOME and settings, port 8000; the rest is
# environment for it; arguments after "--" go to the launcher (Qt's own options).
start_launcher() {  # name [env...] [-- args...]
    local name="$1"; shift
    local environment=() arguments=()
    while (($#)) && [[ "$1" != -- ]]; do environment+=("$1"); shift; done
    (($#)) && shift && arguments=("$@")
    local home="$work/$name"
    mkdir -p "$home/home" "$home/config/pimlo-launcher"
    mkdir -m 700 "$home/runtime"
    wait_for "port $port to be free" port_free
    printf '[General]\nport=%s\n' "$port" >"$home/config/pimlo-launcher/pimlo-launcher.conf"
    env HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/runtime" \
        QT_QPA_PLATFORM=xcb LANG=C.UTF-8 "${environment[@]}" setsid unshare "${unshare_args[@]}" \
        sh -c 'mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr && shift && exec /usr/bin/pimlo-launcher "$@"' \
        sh "$work/root" "${arguments[@]}" >"$home/trace" 2>&1 &
    launcher_pid=$!
    pids+=("$launcher_pid")
    wait_for "the $name window" xdotool search --onlyvisible --pid "$launcher_pid" --name '^PIMLO Launcher$'
    window=$(xdotool search --onlyvisible --pid "$launcher_pid" --name '^PIMLO Launcher$' | head -1)
}

# Waits for the server, then sends it a few requests so the log shows its own lines for them.
serve_a_little() {  # name
    wait_for "server output" grep -q "about to launch process with id=[1-9]" "$work/$1/trace"
    wait_for "the server on port $port" curl -sf -o /dev/null "http://127.0.0.1:$port/"
    for path in / /notes/today /favicon.ico /notes/today; do
        curl -s -o /dev/null "http://127.0.0.1:$port$path" || true
        sleep 0.2
    done
    sleep 1.5
}

# The frame window openbox put around a client window.
frame_of() {
    local id="$1" parent
    while parent=$(xwininfo -children -id "$id" | awk '/Parent window id:/ {print $4}') &&
        [[ "$(xwininfo -root | awk '/Window id:/ {print $4}')" != "$parent" ]]; do
        id="$parent"
    done
    echo "$id"
}

# The whole screen into $work/screen.png. Xvfb leaves a menu or a dialog that opened over the
# window black in a picture of the root window, so each of the launcher's other windows is taken
# by itself and laid over the screen where it is (a dialog's frame comes from the root's picture).
take_screen() {
    xwd -silent -root >"$work/shot.xwd"
    convert "$work/shot.xwd" "$work/screen.png"
    local id geometry
    for id in $(xdotool search --onlyvisible --pid "$launcher_pid" 2>/dev/null); do
        [[ "$id" != "$window" ]] || continue
        geometry=$(xwininfo -id "$id")
        xwd -silent -id "$id" >"$work/popup.xwd"
        convert "$work/screen.png" "$work/popup.xwd" -geometry \
            "+$(awk '/Absolute upper-left X/ {print $NF}' <<<"$geometry")+$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$geometry")" \
            -composite "$work/screen.png"
    done
}

# The window with its openbox frame: the root, cropped to the frame's geometry.
shoot() {  # file window [settle seconds]
    sleep "${3:-0.5}"
    local geometry x y w h
    geometry=$(xwininfo -id "$(frame_of "$2")")
    x=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$geometry")
    y=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$geometry")
    w=$(awk '/^ *Width:/ {print $NF}' <<<"$geometry")
    h=$(awk '/^ *Height:/ {print $NF}' <<<"$geometry")
    take_screen
    convert "$work/screen.png" -crop "${w}x${h}+${x}+${y}" +repage -strip -define png:compression-level=9 "$out/$1"
    echo "$out/$1 (${w}x${h}, $(stat -c %s "$out/$1") bytes)"
}

# A part of the screen: from the window's top left corner, less a margin, to the screen's bottom
# right corner (where the tray is).
shoot_to_corner() {  # file window [settle seconds]
    sleep "${3:-0.5}"
    local geometry x y w h
    geometry=$(xwininfo -id "$2")
    x=$(( $(awk '/Absolute upper-left X/ {print $NF}' <<<"$geometry") - 24 ))
    y=$(( $(awk '/Absolute upper-left Y/ {print $NF}' <<<"$geometry") - 24 ))
    w=$(( $(xwininfo -root | awk '/^ *Width:/ {print $NF}') - x ))
    h=$(( $(xwininfo -root | awk '/^ *Height:/ {print $NF}') - y ))
    take_screen
    convert "$work/screen.png" -crop "${w}x${h}+${x}+${y}" +repage -strip -define png:compression-level=9 "$out/$1"
    echo "$out/$1 (${w}x${h}, $(stat -c %s "$out/$1") bytes)"
}

stop_launcher() {
    kill -TERM "$launcher_pid"
    wait_for "the launcher to end" sh -c "! kill -0 $launcher_pid"
}

start_desktop 1280x800x24

# Idle: the window as it opens, in the launch pause before the server starts.
start_launcher idle
shoot idle.png "$window" 0.2
if grep -q "about to launch process with id=[1-9]" "$work/idle/trace"; then
    echo "the server started before the idle screenshot; run again on a quieter machine" >&2
    exit 1
fi
stop_launcher

start_launcher running
serve_a_little running
shoot running.png "$window"

xdotool windowactivate --sync "$window"
xdotool key --clearmodifiers ctrl+f
sleep 0.5
xdotool type --delay 40 "GET /notes"
xdotool key --clearmodifiers Return
shoot find.png "$window" 1
xdotool key --clearmodifiers Escape
sleep 0.3

# The Server menu, opened from the keyboard.
xdotool key --clearmodifiers alt+r
wait_for "the Server menu" sh -c "[ \$(xdotool search --onlyvisible --pid $launcher_pid | wc -l) -ge 2 ]"
shoot server-menu.png "$window" 1
xdotool key --clearmodifiers Escape
sleep 0.3

xdotool key --clearmodifiers ctrl+q
wait_for "the quit question" sh -c "[ \$(xdotool search --onlyvisible --pid $launcher_pid | wc -l) -ge 2 ]"

xdotool mousemove 5 5; shoot quit-question.png "$window" 4
xdotool key --clearmodifiers Escape
stop_launcher

# Errors: something else takes the port in the launch pause, so the server says so on standard
# error too and ends with a failure; the Errors tab comes to the front by itself.
start_launcher errors
python3 -c 'import socket,sys,time; s=socket.socket(); s.bind(("127.0.0.1",int(sys.argv[1]))); s.listen(); time.sleep(120)' "$port" &
blocker=$!
pids+=("$blocker")
wait_for "the server's end" grep -q "END launchNodeAsProcess" "$work/errors/trace"
shoot errors.png "$window" 1
stop_launcher
kill "$blocker"
wait "$blocker" 2>/dev/null || true
# A server that ended without being asked: the status line in the error style.
start_launcher failed
serve_a_little failed
server_pid=$(grep -o "about to launch process with id=[1-9][0-9]*" "$work/failed/trace" | tail -1 | cut -d= -f2)
kill -KILL "$server_pid"
wait_for "the end on the status line" grep -q "END launchNodeAsProcess" "$work/failed/trace"
xdotool mousemove 5 5; shoot failed.png "$window" 1
stop_launcher

# Dark: Fusion with a dark palette from Qt's own -stylesheet option; the launcher has no theme setting.
cat >"$work/dark.qss" <<'QSS'
* { color: #e6e6e6; background-color: #2b2b2b; selection-background-color: #3d6fb4; selection-color: #ffffff; }
QLineEdit, QPlainTextEdit, QTextEdit, QAbstractScrollArea { background-color: #1e1e1e; }
QPushButton { background-color: #3a3a3a; border: 1px solid #555; border-radius: 3px; padding: 4px 12px; }
QPushButton:disabled { color: #808080; }
QLabel { background-color: transparent; }
QSS
start_launcher dark QT_STYLE_OVERRIDE=Fusion -- -stylesheet "$work/dark.qss"
serve_a_little dark
shoot dark.png "$window"
stop_launcher

# The tray: trayer, an XEmbed tray, at the foot of the screen, started before the launcher so
# that it finds a tray; the launcher's icon in it while the server runs, its menu open.
setsid trayer --edge bottom --align right --widthtype request --height 32 --SetDockType true \
    --transparent false --tint 0x303030 >/dev/null 2>&1 &
tray_pid=$!
pids+=("$tray_pid")
wait_for "trayer" xdotool search --onlyvisible --class trayer
start_launcher tray
serve_a_little tray
# The launcher's windows so far: its window and its icon in the tray; the menu is the next one.
shown_before=$(xdotool search --onlyvisible --pid "$launcher_pid" | sort)
geometry=$(xwininfo -id "$(xdotool search --onlyvisible --class trayer | head -1)")
xdotool mousemove $(( $(awk '/Absolute upper-left X/ {print $NF}' <<<"$geometry") + 12 )) \
    $(( $(awk '/Absolute upper-left Y/ {print $NF}' <<<"$geometry") + 16 )) click 3
wait_for "the tray menu" sh -c "[ \$(xdotool search --onlyvisible --pid $launcher_pid | wc -l) -gt $(wc -l <<<"$shown_before") ]"
menu=$(comm -13 <(echo "$shown_before") <(xdotool search --onlyvisible --pid "$launcher_pid" | sort) | head -1)
shoot_to_corner tray.png "$menu" 1
xdotool key --clearmodifiers Escape
stop_launcher
kill -TERM "$tray_pid"

start_desktop 2560x1600x24
start_launcher scaled QT_SCALE_FACTOR=2
serve_a_little scaled
shoot running-2x.png "$window"
stop_launcher
