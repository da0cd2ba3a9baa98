#!/usr/bin/env bash
# Renders the application icons from icon.svg (one drawing of a stopwatch):
#   32x32.png, 128x128.png, 128x128@2x.png   PNG, RGBA
#   icon.ico   32, 16, 24, 48, 64 and 256 px images (the 256 px one stored as PNG)
#   icon.icns  16 to 512 px
#   client/public/favicon.png   64 x 64, 8-bit palette with alpha, not interlaced
# Needs rsvg-convert, ImageMagick, png2icns and pngcrush (scripts/deps.sh assets).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
favicon="$here/../../client/public/favicon.png"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() { # size -> $tmp/<size>.png
  rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio "$here/icon.svg" -o "$tmp/$1.png"
}
for size in 16 24 32 48 64 128 256 512; do render "$size"; done

# Plain RGBA PNGs, without ancillary chunks (no timestamps, so renders repeat).
strip() { pngcrush -q -rem alla -rem text "$1" "$2" >/dev/null 2>&1; }
strip "$tmp/32.png" "$here/32x32.png"
strip "$tmp/128.png" "$here/128x128.png"
strip "$tmp/256.png" "$here/128x128@2x.png"

# ImageMagick stores a 256 px icon image as PNG and the smaller ones as bitmaps.
convert "$tmp/32.png" "$tmp/16.png" "$tmp/24.png" "$tmp/48.png" "$tmp/64.png" "$tmp/256.png" \
  -define png:exclude-chunks=date,time "$here/icon.ico"

png2icns "$here/icon.icns" "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/128.png" \
  "$tmp/256.png" "$tmp/512.png" >/dev/null

convert "$tmp/64.png" -colors 255 -type PaletteAlpha -interlace none \
  -define png:exclude-chunks=date,time,bKGD "PNG:$tmp/favicon.png"
strip "$tmp/favicon.png" "$favicon"

echo "rendered icons into $here and $favicon"
