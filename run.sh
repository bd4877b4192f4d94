#!/usr/bin/env bash
# Sets up the machine (Debian 12, as root), builds, and runs velunor-scan with the given arguments.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
ort="$("$here/scripts/setup.sh" | tail -n 1)"
"$here/scripts/build.sh" -DVELUNOR_ORT_LIBRARY="$ort" >&2
exec "$here/build/velunor-scan" "$@"
