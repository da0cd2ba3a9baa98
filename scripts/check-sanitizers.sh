#!/usr/bin/env bash
# Builds the window-free tree with AddressSanitizer and UndefinedBehaviorSanitizer
# in its own build directory and runs every native unit test there. Any report
# (memory error, leak, undefined behaviour) fails the run.
# Usage: scripts/check-sanitizers.sh [build dir] (default: build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}

san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S . -B "$build" -DTIKORA_BUILD_APP=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
jobs=$(nproc); [ "$jobs" -le 4 ] || jobs=4
cmake --build "$build" -j"$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" -L unit --output-on-failure -j2 --timeout 600
