#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs every test:
# native unit tests, the client's unit tests and the end-to-end tests in the
# real window under Xvfb. Usage: scripts/test.sh [build dir] (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

scripts/deps.sh build test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600
