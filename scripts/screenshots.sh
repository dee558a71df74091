#!/usr/bin/env bash
# Renders screenshots of the installed launcher under Xvfb + openbox into docs/screenshots/, each
# with its window frame: idle (as it opens, before the server starts), running with the server's
# log after a few requests, Find with a match, the Server menu, the quit question after Ctrl+Q,
# the Errors tab of a server that failed (its port taken), a server that ended by itself, the
# timestamps beside the log with a run's divider after a Stop and a Start, a
# coloured log with long lines wrapped and Follow Output paused, a log with levels filtered by a
# text and by Errors and Warnings Only, a dark palette, the tray icon
# with its menu open in an XEmbed tray (trayer) while the server runs, the window's button in a
# taskbar (tint2), and the running window at 2x scale; then, on Wayland (sway's headless
# backend), the window's button in waybar's taskbar, whose icon comes from the installed desktop
# entry that the window's app_id names. The build is installed into a temporary root whose usr/
# lies over /usr in a private mount namespace, so the window shows /usr/share/pimlo-launcher/...
# as on a user's machine; the server listens on port 8000. Needs root or unprivileged user
# namespaces.
# Usage: scripts/screenshots.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
out="$PWD/docs/screenshots"
port=8000
for tool in Xvfb openbox xdotool xwd xwininfo convert unshare curl trayer tint2 sway swaymsg waybar grim setpriv; do
    command -v "$tool" >/dev/null || { echo "missing $tool: apt-get install xvfb openbox xdotool x11-apps x11-utils imagemagick util-linux curl trayer tint2 sway waybar grim" >&2; exit 1; }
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
# A command prefix: what follows runs with the installed tree laid over /usr.
installed=(unshare "${unshare_args[@]}" sh -c 'mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr && shift && exec "$@"' sh "$work/root")
# Proves the overlay works here before any window starts.
"${installed[@]}" test -x /usr/bin/pimlo-launcher || {
    echo "cannot lay the installed tree over /usr in a mount namespace" >&2; exit 1; }
# Qt's platform for the launchers started next: xcb on the Xvfb desktops, wayland on sway.
platform=xcb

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
        QT_QPA_PLATFORM="$platform" LANG=C.UTF-8 "${environment[@]}" \
        setsid "${installed[@]}" /usr/bin/pimlo-launcher "${arguments[@]}" >"$home/trace" 2>&1 &
    launcher_pid=$!
    pids+=("$launcher_pid")
    if [[ "$platform" == wayland ]]; then
        wait_for "the $name window in sway" sway_app_id "$launcher_pid"
        return
    fi
    wait_for "the $name window" xdotool search --onlyvisible --pid "$launcher_pid" --name '^PIMLO Launcher$'
    window=$(xdotool search --onlyvisible --pid "$launcher_pid" --name '^PIMLO Launcher$' | head -1)
}

# The app_id sway knows the launcher's window by; fails while sway shows no such window.
sway_app_id() {  # pid
    swaymsg -t get_tree --raw | python3 -c '
import json, sys
def walk(node):
    if node.get("pid") == int(sys.argv[1]) and node.get("name") == "PIMLO Launcher" and node.get("visible"):
        print(node.get("app_id"))
        sys.exit(0)
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        walk(child)
walk(json.load(sys.stdin))
sys.exit(1)' "$1"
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
    crop_screen "$1" "$x" "$y" "$w" "$h"
}

# The part of the screen at x, y of w by h pixels into docs/screenshots/file.
crop_screen() {  # file x y w h
    take_screen
    convert "$work/screen.png" -crop "${4}x${5}+${2}+${3}" +repage -strip -define png:compression-level=9 "$out/$1"
    echo "$out/$1 (${4}x${5}, $(stat -c %s "$out/$1") bytes)"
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
    crop_screen "$1" "$x" "$y" "$w" "$h"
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

# Timestamps and where each run begins: View > Show Timestamps, then a Stop and a Start from the
# keyboard, so that a divider names the second run's start and its server's process.
start_launcher timestamps
serve_a_little timestamps
xdotool windowactivate --sync "$window"
xdotool key --clearmodifiers alt+w
sleep 0.5
xdotool key --clearmodifiers t
xdotool key --clearmodifiers shift+F5
wait_for "the first server's end" grep -q "END launchNodeAsProcess" "$work/timestamps/trace"
xdotool key --clearmodifiers F5
wait_for "the second server" sh -c "[ \$(grep -c 'about to launch process with id=[1-9]' '$work/timestamps/trace') -ge 2 ]"
serve_a_little timestamps
xdotool mousemove 5 5; shoot timestamps.png "$window" 1
stop_launcher

# Colours and reading: a server that colours its log stands in for the bundled one (in the
# temporary root only), Wrap Long Lines is on, and the view is scrolled up, so Follow Output is
# paused with its Jump to end button.
server_file="$work/root/usr/share/pimlo-launcher/pimlo/pimlo-resources/pimlo-server"
cp "$server_file" "$work/pimlo-server.bundled"
cat >"$server_file" <<'JS'
'use strict';
const esc = (code) => `\x1b[${code}m`;
const reset = esc(0);
const time = (i) => `${esc(2)}06:30:${String(i % 60).padStart(2, '0')}.${String((i * 37) % 1000).padStart(3, '0')}${reset}`;
const lines = [`${time(0)} ${esc('1;32')}ready${reset} PIMLO server listening on ${esc('4;36')}http://127.0.0.1:8000/${reset}`];
const requests = [['/', 200], ['/notes/today', 200], ['/notes/2026-12-20', 200], ['/favicon.ico', 404], ['/api/notes', 201], ['/api/sync', 500], ['/static/app.js', 304]];
for (let i = 1; i < 60; i++) {
    const [path, status] = requests[i % requests.length];
    const colour = status >= 500 ? '31' : status >= 400 ? '33' : status >= 300 ? '36' : '32';
    lines.push(`${time(i)} ${esc('1;34')}GET${reset} ${path} ${esc(colour)}${status}${reset} ${esc(2)}${((i * 1.7) % 9 + 0.3).toFixed(1)} ms${reset}`);
    if (status === 500)
        lines.push(`${time(i)} ${esc('1;31')}error${reset} ${esc(31)}SyncError: the notes store refused the write because another writer holds its lock; retrying in 2 s (attempt ${(i % 3) + 1} of 5)${reset}`);
}
lines.push(`${time(61)} ${esc('38;5;208')}256 colours${reset} ${esc('38;2;120;90;220')}24-bit colour${reset} ${esc(1)}bold${reset} ${esc(3)}italic${reset} ${esc(4)}underline${reset} ${esc(7)}inverse${reset}`);
process.stdout.write(lines.join('\n') + '\n');
setInterval(() => {}, 1 << 30);
JS
start_launcher colours
wait_for "the coloured log" grep -q "about to launch process with id=[1-9]" "$work/colours/trace"
sleep 1.5
xdotool windowactivate --sync "$window"
xdotool key --clearmodifiers alt+w
sleep 0.5
xdotool key --clearmodifiers w
sleep 0.5
xdotool mousemove --window "$window" 360 300 click 4 click 4 click 4
xdotool mousemove 5 5
shoot colours.png "$window" 1
stop_launcher

# The filter and the levels: a server whose log has levels, a few lines in red, stands in the
# same way; View > Filter narrows it to the lines that hold "notes", then Errors and Warnings Only
# (the filter closed) to the lines with a level word, tinted, or in the server's red.
cat >"$server_file" <<'JS'
'use strict';
const stamp = (i) => `2026-12-31 16:03:${String(i % 60).padStart(2, '0')}.${String((i * 37) % 1000).padStart(3, '0')}`;
const requests = [['/', 200], ['/notes/today', 200], ['/notes/2026-12-20', 200], ['/favicon.ico', 404], ['/api/notes', 201], ['/api/sync', 500], ['/static/app.js', 304]];
const lines = [`${stamp(0)} INFO  PIMLO server listening on http://127.0.0.1:8000/`];
for (let i = 1; i < 60; i++) {
    const [path, status] = requests[i % requests.length];
    lines.push(`${stamp(i)} INFO  GET ${path} ${status} ${((i * 1.7) % 9 + 0.3).toFixed(1)} ms`);
    if (status === 404)
        lines.push(`${stamp(i)} WARN  no such file: ${path}`);
    if (status === 500) {
        lines.push(`${stamp(i)} ERROR SyncError: the notes store refused the write; another writer holds its lock`);
        lines.push(`${stamp(i)} \x1b[31mretrying the sync of /api/notes in 2 s (attempt ${(i % 3) + 1} of 5)\x1b[0m`);
    }
    if (i % 20 === 9)
        lines.push(`${stamp(i)} WARNING the notes folder is 91% full`);
}
process.stdout.write(lines.join('\n') + '\n');
setInterval(() => {}, 1 << 30);
JS
start_launcher filter
wait_for "the log with levels" grep -q "about to launch process with id=[1-9]" "$work/filter/trace"
sleep 1.5
xdotool windowactivate --sync "$window"
xdotool key --clearmodifiers ctrl+shift+f
sleep 0.5
xdotool type --delay 40 "notes"
xdotool mousemove 5 5
shoot filter.png "$window" 1
xdotool key --clearmodifiers Escape
sleep 0.3
xdotool key --clearmodifiers ctrl+shift+e
shoot levels.png "$window" 1
stop_launcher
cp "$work/pimlo-server.bundled" "$server_file"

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

# The taskbar: tint2 across the top of the screen, its task buttons with the icon each window
# sets (_NET_WM_ICON) and its title; the launcher's window placed below it.
cat >"$work/tint2rc" <<'RC'
# 1: the panel
rounded = 0
border_width = 0
background_color = #303030 100
border_color = #303030 100
# 2: a task button
rounded = 3
border_width = 1
background_color = #444444 100
border_color = #5a5a5a 100
# 3: the active task's button
rounded = 3
border_width = 1
background_color = #3d5f8f 100
border_color = #6d8fbf 100
panel_items = T
panel_position = top left horizontal
panel_size = 100% 32
panel_margin = 0 0
panel_padding = 4 2 4
panel_background_id = 1
panel_dock = 0
wm_menu = 0
strut_policy = follow_size
taskbar_mode = single_desktop
taskbar_padding = 0 0 4
taskbar_background_id = 0
taskbar_active_background_id = 0
task_icon = 1
task_text = 1
task_centered = 0
task_maximum_size = 200 28
task_padding = 6 2 6
task_font = sans 9
task_font_color = #e6e6e6 100
task_active_font_color = #ffffff 100
task_background_id = 2
task_active_background_id = 3
task_icon_asb = 100 0 0
task_active_icon_asb = 100 0 0
mouse_left = toggle_iconify
RC
setsid tint2 -c "$work/tint2rc" >"$work/tint2.log" 2>&1 &
taskbar_pid=$!
pids+=("$taskbar_pid")
wait_for "tint2" xdotool search --onlyvisible --class tint2
start_launcher taskbar
serve_a_little taskbar
# The window near the taskbar's first button; the picture: the taskbar's left part and the top
# of the window below it.
xdotool windowmove --sync "$window" 24 64 || true
sleep 0.3
geometry=$(xwininfo -id "$(frame_of "$window")")
crop_screen taskbar-x11.png 0 0 \
    $(( $(awk '/Absolute upper-left X/ {print $NF}' <<<"$geometry") + $(awk '/^ *Width:/ {print $NF}' <<<"$geometry") + 8 )) \
    $(( $(awk '/Absolute upper-left Y/ {print $NF}' <<<"$geometry") + 110 ))
stop_launcher
kill -TERM "$taskbar_pid"

start_desktop 2560x1600x24
start_launcher scaled QT_SCALE_FACTOR=2
serve_a_little scaled
shoot running-2x.png "$window"
stop_launcher

# Wayland: sway on wlroots' headless backend, waybar's taskbar across the top. A Wayland client
# names no icon of its own; the taskbar finds the desktop entry by the window's app_id, and the
# icon the entry names in the icon theme, both from the installed tree (waybar runs over it too,
# with a HOME of its own, so nothing from this user's data folders).
sway_dir="$work/sway"
mkdir -m 700 "$sway_dir"
printf 'output HEADLESS-1 resolution 1280x800\nfont pango:sans 9\nxwayland disable\n' >"$sway_dir/config"
as_user=()
if [[ $(id -u) -eq 0 ]]; then
    # sway will not run as root: nobody runs it, and passes through the work folder to its own.
    chown -R nobody:"$(id -gn nobody)" "$sway_dir"
    chmod 711 "$work"
    as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
fi
env -i PATH=/usr/bin:/bin HOME="$sway_dir" XDG_RUNTIME_DIR="$sway_dir" WLR_BACKENDS=headless \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman setsid "${as_user[@]}" sway -c "$sway_dir/config" >"$work/sway.log" 2>&1 &
pids+=($!)
# sway names its sockets itself, in its runtime folder.
sway_socket() {  # pattern
    local found
    for found in "$sway_dir"/$1; do [[ -S "$found" ]] && echo "$found" && return 0; done
    return 1
}
wait_for "sway's Wayland socket" sway_socket 'wayland-[0-9]*'
wait_for "sway's IPC socket" sway_socket 'sway-ipc.*.sock'
WAYLAND_DISPLAY=$(sway_socket 'wayland-[0-9]*')
SWAYSOCK=$(sway_socket 'sway-ipc.*.sock')
export WAYLAND_DISPLAY SWAYSOCK
unset DISPLAY
platform=wayland

mkdir -p "$work/waybar/home" && mkdir -m 700 "$work/waybar/runtime"
cat >"$work/waybar/config" <<'JSON'
{ "layer": "top", "position": "top", "height": 34,
  "modules-left": ["wlr/taskbar"],
  "wlr/taskbar": { "format": "{icon} {title}", "icon-size": 24, "tooltip": false } }
JSON
cat >"$work/waybar/style.css" <<'CSS'
* { font-family: sans-serif; font-size: 12px; }
window#waybar { background: #303030; color: #e6e6e6; }
#taskbar button { padding: 0 8px; margin: 3px 2px; border: 1px solid #6d8fbf; border-radius: 3px; background: #3d5f8f; color: #ffffff; }
CSS
env -u XDG_DATA_DIRS -u XDG_DATA_HOME HOME="$work/waybar/home" XDG_RUNTIME_DIR="$work/waybar/runtime" NO_AT_BRIDGE=1 \
    setsid "${installed[@]}" waybar -c "$work/waybar/config" -s "$work/waybar/style.css" >"$work/waybar/log" 2>&1 &
pids+=($!)
wait_for "waybar" grep -q "Bar configured" "$work/waybar/log"
start_launcher wayland
serve_a_little wayland
echo "sway shows the launcher's window with app_id $(sway_app_id "$launcher_pid")"
sleep 0.5
grim -g "0,0 640x150" "$work/wayland.png"
convert "$work/wayland.png" -strip -define png:compression-level=9 "$out/taskbar-wayland.png"
echo "$out/taskbar-wayland.png (640x150, $(stat -c %s "$out/taskbar-wayland.png") bytes)"
stop_launcher
