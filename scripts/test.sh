#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
scripts/build.sh -DPIMLO_BUILD_TESTS=ON
cd build
ctest --output-on-failure --timeout 900 "$@"
