#!/usr/bin/env bash
# Installs everything Velunor Scan needs to build, run and test on Debian 12 (run as root).
# Idempotent: packages already present are skipped, ONNX Runtime is fetched once into a cache.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libopencv-dev libzxing-dev libzbar-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libcurl4-openssl-dev libtbb-dev libturbojpeg0-dev uuid-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev libtiff-dev libwebp-dev
  libhpdf-dev libfontconfig-dev
  qt6-base-dev qt6-declarative-dev qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-templates
  qml6-module-qtqml-workerscript qml6-module-qtqml qml6-module-qtqml-models
  fonts-dejavu-core fonts-noto-color-emoji fonts-liberation2 fonts-urw-base35
  libgtest-dev libgmock-dev libbenchmark-dev
  zbar-tools zint libzint-dev poppler-utils xvfb xauth xdotool imagemagick python3 python3-onnx python3-numpy
  openssl sqlite3 curl
  clang libclang-rt-14-dev
)
# npm comes with the machine's Node.js; Debian's own npm package only where there is none.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ONNX Runtime's shared library, from the npm package that ships the official Linux build.
ORT_VERSION=1.30.0
ORT_CACHE="${VELUNOR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velunor-scan}/onnxruntime-$ORT_VERSION"
if [ ! -s "$ORT_CACHE/libonnxruntime.so.1" ]; then
  echo "setup: fetching ONNX Runtime $ORT_VERSION" >&2
  mkdir -p "$ORT_CACHE"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
  tar -xzf "$tmp"/onnxruntime-node-*.tgz -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  install -m 0644 "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ORT_CACHE/libonnxruntime.so.1.tmp"
  mv "$ORT_CACHE/libonnxruntime.so.1.tmp" "$ORT_CACHE/libonnxruntime.so.1"
fi
echo "$ORT_CACHE/libonnxruntime.so.1"
