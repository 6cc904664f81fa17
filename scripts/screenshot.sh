#!/usr/bin/env bash
# Regenerates the README's picture of the status page (docs/status-page.png): builds the service,
# runs it with a CIP communicator stand-in, sends config/samples/*.json and has headless Chromium
# take a 1280x900 screenshot of GET /, reduced with pngquant.
#   scripts/screenshot.sh [BUILD_DIR] [OUTPUT]     defaults: build/release docs/status-page.png
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
out=${2:-docs/status-page.png}

bash scripts/install-deps.sh
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" device_monitoring_logic cip_standin
mkdir -p "$(dirname "$out")"
python3 tests/page/screenshot.py "$build" . "$out"
# A palette of at most 256 colours keeps the picture small enough for the repository.
pngquant --quality=60-95 --strip --force --ext .png "$out"
ls -l "$out"
