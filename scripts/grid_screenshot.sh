#!/usr/bin/env bash
# Screenshot of the Grid Scan screen after a sheet scan, in a real X server (Xvfb) with the
# picture camera serving a fixture sheet. Without network the detector is not downloaded, so the
# scan takes the whole-picture road.
#
#   scripts/grid_screenshot.sh OUTPUT.png [WIDTHxHEIGHT]     (after scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "$1")
size=${2:-1920x1080}
work=$(mktemp -d)
trap 'kill "$app" "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/pictures" "$work/home"
build/tests/write_sheet_picture "$work/pictures/sheet.png" --size "$size"
display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1400x900x24 -nolisten tcp &
xvfb=$!
sleep 1
HOME="$work/home" DISPLAY="$display" VELUNOR_FAKE_CAMERA="$work/pictures/sheet.png" \
  QT_QUICK_BACKEND=software build/velunor-scan >"$work/log.txt" 2>&1 &
app=$!
for _ in $(seq 60); do
  DISPLAY="$display" xdotool search --name "Velunor Scan" >/dev/null 2>&1 && break
  sleep 0.5
done
window=$(DISPLAY="$display" xdotool search --name "Velunor Scan" | head -1)
DISPLAY="$display" xdotool windowmove "$window" 0 0
sleep 2
# The "Grid Scan" tab, then "Escanear papel" over the picture (positions in the window).
DISPLAY="$display" xdotool mousemove --window "$window" "${TAB_X:-634}" "${TAB_Y:-24}" click 1
sleep 2
DISPLAY="$display" xdotool mousemove --window "$window" "${SCAN_X:-260}" "${SCAN_Y:-537}" click 1
for _ in $(seq 120); do
  grep -q "Sheet scanning complete" "$work/log.txt" && break
  sleep 0.5
done
sleep 2
DISPLAY="$display" import -window "$window" "$out"
grep -E "Decoded|Sheet ID|Falling back" "$work/log.txt" || true
