#!/usr/bin/env bash
# Renders the launcher's hicolor PNG icons from its SVGs; the PNGs are committed, so neither the
# build nor a user needs the renderer. Run it again after editing an SVG, and commit the PNGs.
#   16 and 24 px: packaging/icons/small-<N>.svg, drawn on their own pixel grid to stay legible;
#   32 px and up: packaging/org.pimlo.Launcher.svg, the scalable icon.
# Usage: scripts/make-icons.sh [output folder]   (default: packaging/icons/hicolor)
# Needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-packaging/icons/hicolor}"
app_id=org.pimlo.Launcher
command -v rsvg-convert >/dev/null || { echo "make-icons.sh: rsvg-convert is missing (apt-get install librsvg2-bin)" >&2; exit 1; }

for size in 16 24 32 48 64 128 256; do
    case "$size" in
        16 | 24) source="packaging/icons/small-$size.svg" ;;
        *) source="packaging/$app_id.svg" ;;
    esac
    mkdir -p "$out/${size}x${size}/apps"
    rsvg-convert --width "$size" --height "$size" --format png \
        --output "$out/${size}x${size}/apps/$app_id.png" "$source"
done
