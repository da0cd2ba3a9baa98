#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs every test:
# native unit tests, the client's unit tests, the end-to-end tests in the real
# window under Xvfb, then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a bounded run of every fuzz target.
# Usage: scripts/test.sh [build dir] (default: build; the sanitizer and fuzz
# builds go to <build dir>-asan and <build dir>-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

scripts/deps.sh build test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIKORA_WERROR=ON
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j2 --timeout 900

scripts/check-sanitizers.sh "$build-asan"
scripts/fuzz.sh "$build-fuzz"
