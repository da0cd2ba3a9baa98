#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; skips what is present.
# Usage: scripts/deps.sh [build|test|assets]...   (default: build test)
set -euo pipefail
groups=("$@"); [ ${#groups[@]} -gt 0 ] || groups=(build test)

build=(build-essential cmake pkg-config libwebkit2gtk-4.1-dev libgtk-3-dev
       libbrotli-dev libsqlite3-dev nlohmann-json3-dev libssl-dev libpng-dev libgtest-dev
       fonts-noto-color-emoji)
test=(xvfb xauth x11-utils x11-apps imagemagick webkit2gtk-driver python3
      pulseaudio pulseaudio-utils gstreamer1.0-plugins-base gstreamer1.0-plugins-good
      gstreamer1.0-pulseaudio binutils-mingw-w64-x86-64 clang libclang-rt-14-dev
      desktop-file-utils appstream dpkg-dev lintian clang-16 clang-tidy-16 clang-format-16)
assets=(sox libsox-fmt-all lame librsvg2-bin imagemagick pngcrush icnsutils)

want=()
for g in "${groups[@]}"; do
  case "$g" in
    build) want+=("${build[@]}") ;;
    test) want+=("${build[@]}" "${test[@]}") ;;
    assets) want+=("${assets[@]}") ;;
    *) echo "deps.sh: unknown group '$g' (build, test, assets)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

command -v node >/dev/null && command -v npm >/dev/null || {
  echo "deps.sh: Node.js 20+ and npm are required (not installed by this script)" >&2; exit 1; }
