#!/usr/bin/env bash
# Sets up the machine (Debian 12, as root), builds, and runs every test.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
ort="$("$here/scripts/setup.sh" | tail -n 1)"
"$here/scripts/build.sh" -DVELUNOR_ORT_LIBRARY="$ort"
cd "$here/build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure --parallel "$(nproc)" "$@"
