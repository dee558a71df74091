#!/usr/bin/env bash
# Installs the Debian packages and npm packages the launcher needs to build, run and test.
# Usage: scripts/install-deps.sh [run|test]   (default: test, which is a superset of run)
set -euo pipefail
cd "$(dirname "$0")/.."

purpose="${1:-test}"
packages=(cmake ninja-build g++ qt6-base-dev qt6-base-dev-tools libgl-dev libxcb1-dev nodejs qt6-wayland)
if [[ "$purpose" == test ]]; then
    packages+=(libgtest-dev xvfb xauth xdotool xclip openbox x11-apps imagemagick dbus-x11 dbus-daemon x11-utils wmctrl chromium npm desktop-file-utils appstream lintian librsvg2-bin at-spi2-core python3-gi gir1.2-atspi-2.0)
    # For scripts/screenshots.sh: an XEmbed system tray for the tray icon's shot, a taskbar for the
    # window's button on X11, and on sway a taskbar and a screenshot tool for the one on Wayland.
    packages+=(trayer tint2 waybar grim)
    # Headless Wayland compositors for the end-to-end tests, a virtual keyboard and the clipboard
    # reader for sway, and setpriv (sway will not run as root).
    packages+=(weston sway wtype wl-clipboard util-linux)
    # Sanitizer runtimes for GCC, and clang with libFuzzer for the fuzz target.
    packages+=(libasan8 libubsan1 libtsan2 clang libclang-rt-14-dev)
    # For bench/run.sh (never run by the tests): the X damage and key clients, xterm and time
    # as anchors.
    packages+=(libxcb-damage0-dev libxcb-xtest0-dev xterm time)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
# Node.js and npm may come from elsewhere than Debian's packages; a working one is enough.
if command -v node >/dev/null 2>&1; then
    missing=("${missing[@]/nodejs/}")
fi
if command -v npm >/dev/null 2>&1; then
    missing=("${missing[@]/npm/}")
fi
read -r -a missing <<<"${missing[*]}"

if ((${#missing[@]} > 0)); then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    if [[ $(id -u) -ne 0 ]]; then
        sudo_cmd=(sudo)
    fi
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

if [[ "$purpose" == test ]]; then
    # The browser driver for the end-to-end tests, pinned by the committed lockfile.
    if [[ ! -d node_modules/playwright-core ]]; then
        npm ci --no-audit --no-fund --loglevel=error
    fi
fi
