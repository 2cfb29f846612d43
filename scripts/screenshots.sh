#!/usr/bin/env bash
# Makes the screenshots of the program's windows on a private Xvfb display:
#   scripts/screenshots.sh OUT_DIR [BUILD_DIR]
# Builds (BUILD_DIR, default "build"), runs every test labelled "screenshot" with
# QV_SCREENSHOT_DIR=OUT_DIR, and leaves the PNGs there (the main window: main-window.png).
set -euo pipefail
out=${1:?usage: scripts/screenshots.sh OUT_DIR [BUILD_DIR]}
cd "$(dirname "$0")/.."
build=${2:-build}
mkdir -p "$out"
out=$(cd "$out" && pwd)

cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"

svc=$(mktemp -d /tmp/qv-shots.XXXXXX)
trap 'scripts/services.sh stop "$svc"; rm -rf "$svc"' EXIT
eval "$(scripts/services.sh start "$svc")"
QV_SCREENSHOT_DIR="$out" ctest --test-dir "$build" -L screenshot --output-on-failure
ls "$out"/*.png
