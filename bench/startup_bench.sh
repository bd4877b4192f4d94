#!/usr/bin/env bash
# Start-up and a whole command-line scan, timed against zbarimg in one run (builds nothing):
#
#   bench/startup_bench.sh [BUILD_DIR] [RUNS]      (defaults: build, 21)
#
# Pairs, each command run RUNS times in turn with its yardstick:
#   1. velunor-scan --help                  vs  zbarimg --version        (target: within 4x)
#   2. velunor-scan pack.png / pack.jpg      vs  zbarimg on the same file (target: within 2x)
# The pack is samples/pack_ean13.png (read at the first attempt) and a JPEG made from it with
# ImageMagick when `convert` is there. The program runs with an empty HOME (no database, no
# model). Prints the median wall times and the median of the per-pair ratios. Uses farm-bench
# when it is on PATH, else a plain loop timed with `date +%s%N`.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-21}"
program="$(cd "$build" && pwd)/velunor-scan"
[ -x "$program" ] || { echo "startup_bench: no program at $program (build it first)" >&2; exit 1; }
command -v zbarimg >/dev/null || { echo "startup_bench: zbarimg is missing (apt-get install zbar-tools)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
cp "$root/samples/pack_ean13.png" "$work/pack.png"
pictures=("$work/pack.png")
if command -v convert >/dev/null; then
  convert "$work/pack.png" -quality 90 "$work/pack.jpg"
  pictures+=("$work/pack.jpg")
fi

# One pair: prints "label  A-median  B-median  ratio-median".
measure() {
  local label="$1" a="$2" b="$3"
  if command -v farm-bench >/dev/null; then
    local report
    # shellcheck disable=SC2086
    report="$(HOME="$work/home" farm-bench -n "$runs" --vs "$b" -- $a 2>&1)"
    local a_med b_med ratio
    a_med=$(awk '/^A wall s/ {print $5}' <<<"$report")
    b_med=$(awk '/^B wall s/ {print $5}' <<<"$report")
    ratio=$(awk '/^A\/B wall/ {print $4}' <<<"$report")
    if [ -z "$a_med" ] || [ -z "$ratio" ]; then
      echo "$report" >&2
      echo "startup_bench: farm-bench gave no figures for $label" >&2
      exit 1
    fi
    printf '%-34s %9.4f s %9.4f s %8.2fx\n' "$label" "$a_med" "$b_med" "$ratio"
    return
  fi
  local i ta tb
  : >"$work/a" && : >"$work/b" && : >"$work/r"
  # shellcheck disable=SC2086
  HOME="$work/home" $a >/dev/null 2>&1 || true # warm-up
  # shellcheck disable=SC2086
  $b >/dev/null 2>&1 || true
  for ((i = 0; i < runs; i++)); do
    ta=$(date +%s%N)
    # shellcheck disable=SC2086
    HOME="$work/home" $a >/dev/null 2>&1 || true
    ta=$(($(date +%s%N) - ta))
    tb=$(date +%s%N)
    # shellcheck disable=SC2086
    $b >/dev/null 2>&1 || true
    tb=$(($(date +%s%N) - tb))
    echo "$ta" >>"$work/a"
    echo "$tb" >>"$work/b"
    awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.6f\n", a / b }' >>"$work/r"
  done
  median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  printf '%-34s %9.4f s %9.4f s %8.2fx\n' "$label" \
    "$(awk -v n="$(median "$work/a")" 'BEGIN { print n / 1e9 }')" \
    "$(awk -v n="$(median "$work/b")" 'BEGIN { print n / 1e9 }')" "$(median "$work/r")"
}

echo "runs: $runs each, $(command -v farm-bench >/dev/null && echo farm-bench || echo 'plain loop'); program: $program"
printf '%-34s %11s %11s %9s\n' "command (vs zbarimg)" "velunor" "zbarimg" "ratio"
measure "--help vs --version (target 4x)" "$program --help" "zbarimg --version"
for picture in "${pictures[@]}"; do
  measure "scan $(basename "$picture") (target 2x)" "$program $picture" "zbarimg -q $picture"
done
