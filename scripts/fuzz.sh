#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on, the libraries under test instrumented too) and
# runs each one for a bounded number of inputs over a copy of its committed
# seed corpus; the committed corpus never grows. An input that breaks a target
# is kept in <build dir>/fuzz-artifacts/ and its bytes are printed.
# Usage: scripts/fuzz.sh [build dir] [runs]   (default: build-fuzz 20000)
# FUZZ_SECONDS caps each target's time as well (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-fuzz}")
runs=${2:-20000}
seconds=${FUZZ_SECONDS:-30}

san="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTIKORA_FUZZ=ON -DTIKORA_BUILD_APP=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIKORA_WERROR=ON \
  -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
jobs=$(nproc); [ "$jobs" -le 4 ] || jobs=4
cmake --build "$build" -j"$jobs" --target fuzz_targets
# The targets are listed once, in tests/fuzz/CMakeLists.txt; configuring writes them here.
mapfile -t targets < "$build/tests/fuzz/targets.txt"
[ "${#targets[@]}" -gt 0 ] || { echo "fuzz: no targets in $build/tests/fuzz/targets.txt" >&2; exit 1; }

# Memory-backed when the machine has it: the targets write small files per input.
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp" "$build/fuzz-artifacts"
export TMPDIR="$work/tmp"  # the targets' private HOME folders
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

passed=0 failed=0
for t in "${targets[@]}"; do
  cp -r "tests/fuzz/corpus/$t" "$work/$t"
  rm -f "$build/fuzz-artifacts/$t-"*
  args=(-runs="$runs" -max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=4096
        -artifact_prefix="$build/fuzz-artifacts/$t-" -print_final_stats=1)
  [ -f "tests/fuzz/$t.dict" ] && args+=(-dict="tests/fuzz/$t.dict")
  # The SQL plugin keeps each connection on a thread of its own, still busy
  # when an input returns; libFuzzer's per-input leak check races with them.
  # Leaks are still checked when the target exits, after every pool is closed.
  [ "$t" = fuzz_sql_binding ] && args+=(-detect_leaks=0)
  start=$(date +%s)
  if "$build/tests/fuzz/$t" "${args[@]}" "$work/$t" >"$work/$t.log" 2>&1; then
    passed=$((passed + 1))
    done_line=$(grep -E '^Done [0-9]+ runs' "$work/$t.log" | tail -1 || true)
    echo "fuzz $t: ok (${done_line:-?}; $(( $(date +%s) - start )) s)"
  else
    failed=$((failed + 1))
    echo "fuzz $t: FAILED after $(( $(date +%s) - start )) s"
    tail -n 60 "$work/$t.log"
    for a in "$build/fuzz-artifacts/$t-"*; do
      [ -f "$a" ] || continue
      echo "input kept in $a:"
      od -A d -c "$a" | head -n 40
    done
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
