#!/usr/bin/env bash
# Builds the window controller's tests with AddressSanitizer and UBSan into build-asan/ (apart
# from build/, so the normal build is untouched) and runs them: the start-up and clean exit of
# the GUI mode (preview thread joined, camera stream stopped, scan tasks finished while the
# window goes away) and the preview thread on its own. Not part of ./test.sh, which would
# otherwise build everything twice.
#
#   scripts/asan_gui.sh                      # after scripts/setup.sh
#   scripts/asan_gui.sh --gtest_repeat=5     # extra arguments go to the test programs
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ort="${VELUNOR_ORT_LIBRARY:-$HOME/.cache/velunor-scan/onnxruntime-1.30.0/libonnxruntime.so.1}"
cmake -S "$here" -B "$here/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELUNOR_SANITIZE=ON -DVELUNOR_BUILD_BENCH=OFF -DVELUNOR_ORT_LIBRARY="$ort" >/dev/null
cmake --build "$here/build-asan" --parallel "$(nproc)" --target gui_run_test gui_preview_test
# The Qt application object is deliberately never destroyed, so leak reports are switched off;
# every other finding (use after free, races with freed memory, undefined behaviour) fails.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export QT_QPA_PLATFORM=offscreen NO_COLOR=1
for test in gui_run_test gui_preview_test; do
  "$here/build-asan/tests/$test" "$@"
done
echo "AddressSanitizer run of the GUI controller: no findings"
