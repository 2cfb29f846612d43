#!/usr/bin/env bash
# Photographs the floating toolbar (idle and casting) for the README, on a private X
# display: writes docs/screenshots/toolbar-idle.png and docs/screenshots/toolbar-casting.png.
# Builds what it needs in BUILD (default: build). The other windows' photographs are left
# in the same scratch directory for a look (printed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD:-build}

[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target dialogs_window_tests -j "${JOBS:-3}"

SVC=$(mktemp -d /tmp/qv-shots.XXXXXX)
trap '"$ROOT/scripts/services.sh" stop "$SVC"' EXIT
eval "$("$ROOT/scripts/services.sh" start "$SVC")"

SHOTS="$SVC/shots"
mkdir -p "$SHOTS" docs/screenshots
QV_SCREENSHOT_DIR="$SHOTS" "$BUILD/tests/src/dialogs/dialogs_window_tests" --gtest_filter='DialogScreenshots.*'
cp "$SHOTS/toolbar-idle.png" "$SHOTS/toolbar-casting.png" docs/screenshots/
echo "docs/screenshots/toolbar-idle.png, docs/screenshots/toolbar-casting.png written"
echo "all photographs of the windows: $SHOTS"
