#!/usr/bin/env bash
# Configures and builds into build/ (the launcher in build/stage/bin). The developer's build:
# warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIMLO_WARNINGS_AS_ERRORS=ON "$@"
cmake --build build --parallel
