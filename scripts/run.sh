#!/usr/bin/env bash
# Installs what is missing, builds, and runs the launcher with the bundled Pimlo server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
# A user's compiler may warn where ours does not: warnings do not stop the build here.
scripts/build.sh -DPIMLO_BUILD_TESTS=OFF -DPIMLO_WARNINGS_AS_ERRORS=OFF
exec build/stage/bin/pimlo-launcher
