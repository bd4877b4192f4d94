#!/usr/bin/env bash
# Builds the project and its tests with clang and a sanitizer, each in its own build folder
# (build/ stays untouched), and runs them:
#
#   scripts/sanitize.sh asan   # AddressSanitizer + UBSan + LeakSanitizer, the whole suite (build-asan/)
#   scripts/sanitize.sh tsan   # ThreadSanitizer, the test programs that run threads (build-tsan/)
#
# Extra arguments go to ctest (e.g. -R PrescriptionDb). Any finding fails the run. The only
# suppressions are those in tests/sanitizers/, for findings inside third-party libraries; each
# names the exact frame it excuses, never a whole library. The tsan run first runs the
# self-check (tests/sanitizers/tsan_self_check.cpp): deliberate races between two oneTBB pool
# tasks and between a Qt thread and the main thread must be reported with those suppressions,
# or the run fails.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-}"
[ $# -gt 0 ] && shift
ort="${VELUNOR_ORT_LIBRARY:-$HOME/.cache/velunor-scan/onnxruntime-1.30.0/libonnxruntime.so.1}"
supp="$here/tests/sanitizers"

# The test programs that run threads of their own or through the libraries (scan tasks, the
# preview thread, the database pool, parallel box decoding, the plain road's reads, the model
# download lock).
threaded='^(bounded_work|box_decoding|decoder|ordered_attempts|gui_camera_scan|gui_camera_switch|gui_grid_scan|gui_preview|gui_run|main_window|model_download|photo_save|prescription_db|positions|sheet|logging|hostile_files)_test$'

case "$kind" in
asan)
  dir="$here/build-asan"
  sanitize="address,undefined"
  labels=()
  export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0:check_initialization_order=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  ;;
tsan)
  dir="$here/build-tsan"
  sanitize="thread"
  # Qt's file dialog starts its own file-information thread, which shares strings with the main
  # thread through Qt's reference counts inside the uninstrumented libQt6Core; both stacks end
  # there without symbols, so no frame can be named, and leaving that library's calls unchecked
  # would hide races in the project's QThread bodies. The same holds for a grab of the window,
  # whose large pictures Qt converts on the threads of its global pool. Those tests run in the
  # plain and ASan suites.
  labels=(-L "$threaded" -E '^(QtSaveDialog\.|MainWindowTest\.FrameIsShownAspectFitOnBothScreens$)')
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"
  ;;
*)
  echo "usage: scripts/sanitize.sh asan|tsan [ctest arguments]" >&2
  exit 2
  ;;
esac

cmake -S "$here" -B "$dir" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
  -DVELUNOR_SANITIZE="$sanitize" -DVELUNOR_BUILD_BENCH=OFF -DVELUNOR_ORT_LIBRARY="$ort" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"

cd "$dir"
export QT_QPA_PLATFORM=offscreen
if [ "$kind" = tsan ]; then
  ctest --output-on-failure --no-tests=error -L '^tsan_self_check$'
fi
ctest --output-on-failure --parallel "$(nproc)" "${labels[@]}" "$@"
echo "sanitize.sh $kind: no findings"
