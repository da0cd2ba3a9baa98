#!/usr/bin/env bash
# Renders the alarm sound public/sounds/alarm-beep.mp3: bursts of four short
# beeps, once a second, for about 18.5 s. MPEG-1 Layer III, 44.1 kHz mono,
# constant 256 kbit/s, no ID3 tag and no Xing/Info header (lame -t).
# Needs sox and lame (scripts/deps.sh assets).
set -euo pipefail
cd "$(dirname "$0")/.."
out=public/sounds/alarm-beep.mp3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rate=44100
# One beep: 100 ms of a 2 kHz tone with a 2 kHz + 4 kHz mix for bite, soft edges.
sox -n -r $rate -c 1 -b 16 "$tmp/beep.wav" synth 0.1 sine 2000 sine 4000 remix 1,2 \
  gain -n -3 fade t 0.004 0.1 0.004
sox -n -r $rate -c 1 -b 16 "$tmp/gap.wav" trim 0 0.05
sox -n -r $rate -c 1 -b 16 "$tmp/rest.wav" trim 0 0.4
# One burst a second: four beeps with gaps, then a rest.
sox "$tmp/beep.wav" "$tmp/gap.wav" "$tmp/beep.wav" "$tmp/gap.wav" \
    "$tmp/beep.wav" "$tmp/gap.wav" "$tmp/beep.wav" "$tmp/gap.wav" "$tmp/rest.wav" "$tmp/burst.wav"
# 18 bursts and the first 0.42 s of a nineteenth: 707 frames once lame adds its delay.
sox "$tmp/burst.wav" "$tmp/alarm.wav" repeat 18 trim 0 18.42

mkdir -p "$(dirname "$out")"
lame --quiet -b 256 --cbr -m m -t "$tmp/alarm.wav" "$out"
echo "wrote $out ($(stat -c %s "$out") bytes)"
