#!/usr/bin/env bash
# The program on the user's own display (what ./run.sh starts when there is one), with a
# receiver on this machine to cast to: the test receiver on loopback behind the fake
# receiver's control side. Without QV_CLOUD_HOST the bundled fake cloud service runs too (there
# is no public one) and answers every six-digit code with that receiver.
#
#   scripts/run-with-display.sh [--build DIR] [--] [program arguments, e.g. --log FILE]
#
# Prints the cast codes that reach the receiver, and at the end the folder
# (./received-<time>) that keeps what it took: received.h264 and received.aac. The receiver
# and the fakes end with the program, and with this script (Ctrl-C ends both).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
case "$BUILD" in /*) ;; *) BUILD=$PWD/$BUILD ;; esac

APP=$BUILD/src/castsender
for f in "$APP" "$BUILD/src/skin.dll" "$BUILD/tools/fakereceiver/fakereceiver" \
  "$BUILD/tools/testreceiver/qv_testreceiver"; do
  [ -e "$f" ] || { echo "run.sh: $f is missing (build first)" >&2; exit 1; }
done

OUT=$PWD/received-$(date +%Y%m%d-%H%M%S)
mkdir -p "$OUT"
WORK=$(mktemp -d /tmp/qv-run.XXXXXX)
. "$ROOT/scripts/drive-program.sh"

say() { echo "run.sh: $*"; }
fail() { echo "run.sh: $*" >&2; exit 1; }
# The receiver first, so that its summary is there to print; then the rest (the program too,
# when the script itself is ended).
RX_UP=""
finish() {
  if [ -n "$RX_UP" ]; then
    kill "$RX_PID" 2>/dev/null || true
    wait "$RX_PID" 2>/dev/null || true
    local video audio
    video=$(sed -n 's/^frames written: video=\([0-9]*\).*/\1/p' "$WORK/rx.out")
    audio=$(sed -n 's/^frames written: .* audio=\([0-9]*\).*/\1/p' "$WORK/rx.out")
    say "the receiver took ${video:-0} video frames and ${audio:-0} audio frames, kept in $OUT (received.h264, received.aac)"
  fi
  cleanup
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_receiver "$OUT/received.h264" "$OUT/received.aac"
RX_UP=1
say "a receiver on this machine: type the cast code 127.0.0.1:$CONTROL_PORT"
if [ -z "${QV_CLOUD_HOST:-}" ]; then
  start_cloud --ip 127.0.0.1 --rport "$CONTROL_PORT"
  export QV_CLOUD_HOST=127.0.0.1:$CLOUD_PORT
  say "cloud service: the bundled fake on $QV_CLOUD_HOST (set QV_CLOUD_HOST for a real one);"
  say "it answers any six-digit code, e.g. 123456, with the receiver on this machine"
fi

# In the background, so that a signal to this script is taken at once.
"$APP" "$@" &
APP_PID=$!
PIDS+=("$APP_PID")
status=0
wait "$APP_PID" || status=$?
exit "$status"
