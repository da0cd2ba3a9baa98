#!/usr/bin/env bash
# Installs what is missing, builds Tikora into build/ and starts it. Without a
# display (DISPLAY and WAYLAND_DISPLAY unset) it runs under Xvfb (xvfb-run -a).
# Usage: scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build
headless=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  headless=1
  command -v xvfb-run >/dev/null || scripts/deps.sh test
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target tikora

if [ "$headless" -eq 1 ]; then
  echo "run.sh: no display; running under Xvfb (close with Ctrl+C)" >&2
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" build/tikora
fi
exec build/tikora
