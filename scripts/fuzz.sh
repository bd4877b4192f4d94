#!/usr/bin/env bash
# Builds one libFuzzer harness of tests/fuzz with clang (AddressSanitizer + UBSan, coverage on
# the project's code) into build-fuzz/ and runs it for the given number of seconds.
#
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options]   # e.g. scripts/fuzz.sh drug_code 600
#   scripts/fuzz.sh list                                 # the targets
#
# The run starts from the committed seeds (tests/fuzz/corpus/TARGET/) and adds what it learns to
# build-fuzz/corpus/TARGET/. A crash is written to build-fuzz/artifacts/TARGET/ and ends the run
# with a non-zero status: copy the reproducer into tests/fuzz/corpus/TARGET/ with the fix, so the
# replay test of every build keeps it fixed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
targets=$(sed -n 's/^velunor_fuzz_target(\([a-z_]*\).*/\1/p' "$here/tests/fuzz/CMakeLists.txt")
if [ "${1:-}" = list ]; then
  echo "$targets"
  exit 0
fi
if [ $# -lt 2 ] || ! grep -qx "$1" <<<"$targets"; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options]; targets:" $targets >&2
  exit 2
fi
target="$1"
seconds="$2"
shift 2
dir="$here/build-fuzz"
ort="${VELUNOR_ORT_LIBRARY:-$HOME/.cache/velunor-scan/onnxruntime-1.30.0/libonnxruntime.so.1}"

cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELUNOR_FUZZ=ON -DVELUNOR_SANITIZE=address,undefined \
  -DVELUNOR_BUILD_TESTS=OFF -DVELUNOR_BUILD_BENCH=OFF -DVELUNOR_ORT_LIBRARY="$ort" >/dev/null
cmake --build "$dir" --target "${target}_fuzz"

corpus="$dir/corpus/$target"
artifacts="$dir/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
"$dir/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$@" "$corpus" "$here/tests/fuzz/corpus/$target"
