#!/usr/bin/env bash
# The main job end to end, without a display of one's own: on a private virtual display (Xvfb
# with a tray host) and sound server (a null sink playing a 1 kHz tone), with the fake cloud
# service and a receiver on loopback (the fake receiver's control side and the test receiver
# on its mirror port), the real program is started and used as a person would: the cast code
# typed, connect, start sharing, casting a painted test pattern for a while, disconnect and
# exit through the floating toolbar's menu.
#
#   scripts/cast-demo.sh [--out DIR] [--seconds N] [--record] [--build DIR]
#
# DIR (default: ./cast-demo-<time>) receives:
#   received.h264, received.aac   what the receiver took
#   received-screen.png           a decoded picture of the received screen
#   program-window.png            the program's window, connected
#   castsender.log                the program's log
#   castsender.out                what it printed besides (a sanitizer build's reports)
#   summary.txt                   frames received, frames decoded, audio frames
#   recording.ts                  with --record: the program's recording of the stream
# Exits non-zero when a step fails (the folder then holds what was made so far).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build
OUT=""
CAST_SECONDS=20
RECORD=0
while [ $# -gt 0 ]; do
  case "$1" in
    --out) OUT=$2; shift 2 ;;
    --seconds) CAST_SECONDS=$2; shift 2 ;;
    --record) RECORD=1; shift ;;
    --build) BUILD=$2; shift 2 ;;
    *) echo "usage: $0 [--out DIR] [--seconds N] [--record] [--build DIR]" >&2; exit 2 ;;
  esac
done
[ -n "$OUT" ] || OUT=$PWD/cast-demo-$(date +%Y%m%d-%H%M%S)
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

APP=$BUILD/src/castsender
FAKE=$BUILD/tools/fakereceiver/fakereceiver
RX=$BUILD/tools/testreceiver/qv_testreceiver
PATTERN=$BUILD/tools/screenpattern/qv_screenpattern
for f in "$APP" "$BUILD/src/skin.dll" "$FAKE" "$RX" "$PATTERN"; do
  [ -e "$f" ] || { echo "cast-demo: $f is missing (build first)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/qv-cast-demo.XXXXXX)
LOG=$OUT/castsender.log
. "$ROOT/scripts/drive-program.sh"
trap cleanup EXIT

say() { echo "cast-demo: $*"; }
fail() { echo "cast-demo: $*" >&2; exit 1; }

say "starting a virtual display, a sound server and a tray"
start_display || say "the tray host did not start (the tray icon will be missing)"

say "playing a 1 kHz tone into the sound server"
sox -q -n -r 44100 -c 2 -b 16 "$WORK/tone.wav" synth "$((CAST_SECONDS + 90))" sine 1000 vol 0.3
paplay -d castsink "$WORK/tone.wav" &
PIDS+=($!)

say "starting the fake cloud service and a receiver on loopback"
start_peers "$OUT/received.h264" "$OUT/received.aac"

say "starting the program"
# The program runs from a folder of its own: its settings file lies beside it.
mkdir -p "$WORK/app"
cp "$APP" "$BUILD/src/skin.dll" "$WORK/app/"
[ "$RECORD" = 1 ] && printf '[Config]\nCaptureUpStream=1\n' >"$WORK/app/castsender.ini"
# The program makes its log anew (readable by its user alone).
rm -f "$OUT/castsender.log"
start_program

say "typing the cast code 127.0.0.1:$CONTROL_PORT and connecting"
click_in "$MAIN" 230 178
sleep 0.3
xdotool type --delay 40 "127.0.0.1:$CONTROL_PORT"
sleep 0.3
click_in "$MAIN" 246 235
wait_for 300 log_has "User Call Remote Success" || fail "the connection did not come up (see castsender.log)"
sleep 1
eval "$(xdotool getwindowgeometry --shell "$MAIN")"
ffmpeg -v error -y -f x11grab -video_size "${WIDTH}x${HEIGHT}" -i "$DISPLAY+$X,$Y" -frames:v 1 \
  "$OUT/program-window.png" || say "no screenshot of the window"

say "starting to share"
click_in "$MAIN" 265 50
wait_for 100 log_has "VIDEO: Will use" || fail "sharing did not start (see castsender.log)"
if log_has "ourself gdi screen capture"; then
  # The program tells that it uses the desktop grabber: the notice is confirmed.
  wait_for 50 program_window 412x162 && click_in "$(program_window 412x162)" 205 122
fi
"$PATTERN" >"$WORK/pattern.out" 2>&1 &
PATTERN_PID=$!
PIDS+=("$PATTERN_PID")
say "casting a test pattern and the tone for $CAST_SECONDS seconds"
sleep "$CAST_SECONDS"
kill "$PATTERN_PID" 2>/dev/null || true
wait "$PATTERN_PID" 2>/dev/null || true

say "disconnecting through the floating toolbar"
toolbar_menu Down Down Return
wait_for 100 log_has "User Hangup Remote" || fail "the disconnect did not happen (see castsender.log)"

say "exiting through the floating toolbar"
toolbar_menu Up Return
wait_for 50 program_window 412x162 || fail "the exit question did not show"
click_in "$(program_window 412x162)" 150 122
wait_for 200 bash -c "! kill -0 $APP_PID" || fail "the program did not end"
# What the program printed besides its log (a sanitizer build's reports) goes with its result.
app_status=0
wait "$APP_PID" 2>/dev/null || app_status=$?
cp "$WORK/app.out" "$OUT/castsender.out"
[ "$app_status" -eq 0 ] || fail "the program ended with status $app_status (see castsender.out)"

kill -INT "$RX_PID" 2>/dev/null || true
wait "$RX_PID" 2>/dev/null || true
if [ "$RECORD" = 1 ]; then
  ts=$(ls "$WORK"/app/ts/*.ts 2>/dev/null | head -n 1 || true)
  [ -n "$ts" ] && cp "$ts" "$OUT/recording.ts"
fi

received=$(sed -n 's/^frames written: video=\([0-9]*\).*/\1/p' "$WORK/rx.out")
audio=$(sed -n 's/^frames written: .* audio=\([0-9]*\).*/\1/p' "$WORK/rx.out")
decoded=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
  "$OUT/received.h264" 2>/dev/null | head -n 1 || true)
# A picture from the middle of the cast, while the pattern was painted.
if [ -n "$decoded" ] && [ "$decoded" -gt 0 ]; then
  ffmpeg -v error -y -i "$OUT/received.h264" -vf "select=eq(n\,$((decoded / 2)))" -frames:v 1 \
    "$OUT/received-screen.png" || say "no picture decoded"
fi
echo "frames received: ${received:-0}, frames decoded: ${decoded:-0}, audio frames: ${audio:-0}" | tee "$OUT/summary.txt"
say "done; the results are in $OUT"
