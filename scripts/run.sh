#!/usr/bin/env bash
# Installs what is missing, builds, and runs the launcher with the bundled Pimlo server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
scripts/build.sh -DPIMLO_BUILD_TESTS=OFF
exec build/stage/bin/pimlo-launcher
