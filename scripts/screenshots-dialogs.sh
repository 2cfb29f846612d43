#!/usr/bin/env bash
# Photographs the small windows one by one, as their tests show them on a private X display
# (the floating toolbar in each state and its menu, the message boxes, the update question,
# the about and settings dialogs, the shadow): for a look at each window on its own. The
# README's pictures come from the running program instead (scripts/screenshots.sh).
#   scripts/screenshots-dialogs.sh [OUT_DIR]     (default: BUILD/screenshots/dialogs)
# Builds what it needs in BUILD (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD:-build}
SHOTS=${1:-$BUILD/screenshots/dialogs}
mkdir -p "$SHOTS"
SHOTS=$(cd "$SHOTS" && pwd)

[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target dialogs_window_tests -j "${JOBS:-3}"

SVC=$(mktemp -d /tmp/qv-shots.XXXXXX)
trap '"$ROOT/scripts/services.sh" stop "$SVC"; rm -rf "$SVC"' EXIT
eval "$("$ROOT/scripts/services.sh" start "$SVC")"

QV_SCREENSHOT_DIR="$SHOTS" "$BUILD/tests/src/dialogs/dialogs_window_tests" --gtest_filter='DialogScreenshots.*'
echo "the photographs of the windows: $SHOTS"
ls "$SHOTS"
