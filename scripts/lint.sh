#!/usr/bin/env bash
# House checks for the C++ code, each failing the run:
#  1. clang-format (.clang-format) reports no change on any C++ file under
#     shell/ src/ app-config/ tools/ tests/ bench/;
#  2. clang-tidy (.clang-tidy, warnings as errors) on every translation unit
#     of shell/ src/ app-config/ in the build's compile_commands.json;
#  3. a clang build of the core libraries (with the build tools and
#     app-config, which need nothing else) with -Wthread-safety -Werror:
#     the lock annotations of okno/thread_annotations.hpp.
# Usage: scripts/lint.sh [build dir] (default: build; configured here when it
# has no compile_commands.json; the clang build goes to <build dir>-tsa).
# The tools are LLVM 16's (scripts/deps.sh test): clang 14 cannot parse
# libstdc++ 12's std::source_location, and formatting differs between
# versions, so every machine runs the same one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
format=${CLANG_FORMAT:-clang-format-16}
tidy=${CLANG_TIDY:-clang-tidy-16}
jobs=$(nproc); [ "$jobs" -le 4 ] || jobs=4

mapfile -t files < <(git ls-files -- shell src app-config tools tests bench | grep -E '\.(c|cc|cpp|h|hpp)$')
echo "lint: clang-format on ${#files[@]} files:"
printf '  %s\n' "${files[@]}"
"$format" --dry-run -Werror "${files[@]}"

if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j"$jobs"  # generated sources and headers
fi
mapfile -t units < <(python3 - "$build/compile_commands.json" <<'PY'
import json, os, sys
root = os.getcwd() + os.sep
for entry in json.load(open(sys.argv[1])):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if path.split(os.sep)[0] in ("shell", "src", "app-config"):
        print(path)
PY
)
mapfile -t units < <(printf '%s\n' "${units[@]}" | sort -u)
echo "lint: clang-tidy on ${#units[@]} translation units:"
printf '  %s\n' "${units[@]}"
printf '%s\n' "${units[@]}" | xargs -P"$jobs" -n1 "$tidy" -p "$build" --quiet --warnings-as-errors='*'

echo "lint: clang build of the core libraries with -Wthread-safety -Werror"
cmake -S . -B "$build-tsa" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DTIKORA_BUILD_APP=OFF \
  -DTIKORA_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror"
cmake --build "$build-tsa" -j"$jobs"
echo "lint: passed"
