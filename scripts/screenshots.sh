#!/usr/bin/env bash
# Photographs the real program for the README, on a private virtual display (Xvfb with a tray
# host and a plain desktop), with the fake cloud service, a receiver and an update server that
# offers a newer version, all on loopback. The program is started and used as a person would:
# the update question answered No, the cast code typed, connect, start sharing, the window
# brought back from the toolbar, the tray menu opened, exit.
#
#   scripts/screenshots.sh [OUT_DIR] [BUILD_DIR]      (defaults: docs/screenshots, build)
#
# OUT_DIR receives what the screen showed of each window:
#   update-question.png      the update question at start, over the main window
#   main-window.png          the main window, idle
#   main-window-compact.png  connected
#   main-window-casting.png  casting, brought back by a double-click on the toolbar
#   toolbar-idle.png, toolbar-casting.png   the floating toolbar on the desktop
#   tray-menu.png            the tray icon's menu
# Exits non-zero when a step fails (the program's log is then printed).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:-$ROOT/docs/screenshots}
BUILD=${2:-$ROOT/build}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
case "$BUILD" in /*) ;; *) BUILD=$PWD/$BUILD ;; esac

[ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "${JOBS:-4}" --target castsender fakereceiver qv_testreceiver qv_screenpattern

APP=$BUILD/src/castsender
FAKE=$BUILD/tools/fakereceiver/fakereceiver
DESKTOP=$BUILD/tools/screenpattern/qv_screenpattern

WORK=$(mktemp -d /tmp/qv-shots.XXXXXX)
LOG=$WORK/castsender.log
. "$ROOT/scripts/drive-program.sh"
trap cleanup EXIT

say() { echo "screenshots: $*"; }
fail() {
  echo "screenshots: $*" >&2
  [ -f "$LOG" ] && tail -n 30 "$LOG" >&2
  exit 1
}
titled_window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 | grep .; }
# What the screen shows of a rectangle, without the pointer.
shoot() { # file x y width height
  sleep 0.5  # let the program and the X server finish drawing
  ffmpeg -v error -y -f x11grab -draw_mouse 0 -video_size "$4x$5" -i "$DISPLAY+$2,$3" -frames:v 1 "$OUT/$1"
  say "$1"
}
# A window and a margin of $3 pixels around it.
shoot_window() { # file window margin
  eval "$(xdotool getwindowgeometry --shell "$2")"
  shoot "$1" "$((X - $3))" "$((Y - $3))" "$((WIDTH + 2 * $3))" "$((HEIGHT + 2 * $3))"
}

say "starting a virtual display, a sound server playing a tone, a plain desktop and a tray"
# The desktop first: it lies below every window that comes later.
show_desktop() {
  "$DESKTOP" --plain 3a6ea5 >"$WORK/desktop.out" 2>&1 &
  PIDS+=($!)
  wait_for 50 grep -q ready "$WORK/desktop.out" || fail "the desktop did not show"
}
start_display show_desktop || fail "the tray host did not start"

read -r SCREEN_W _ < <(xdotool getdisplaygeometry)
# Sound for the level meter.
sox -q -n -r 44100 -c 2 -b 16 "$WORK/tone.wav" synth 120 sine 440 vol 0.3
paplay -d castsink "$WORK/tone.wav" &
PIDS+=($!)

say "starting the fake cloud service, a receiver and an update server with a newer version"
start_peers /dev/null /dev/null
mkdir -p "$WORK/update"
printf '99.0' >"$WORK/update/quillmothPelvaneVersion.ini"
printf '1. 连接更快\r\n2. 画面更清晰\r\n3. 断开连接后音量条归零' >"$WORK/update/quillmothPelvaneUpdateInfo.txt"
printf '#!/bin/sh\n' >"$WORK/update/晴岚远帆投屏发送端.exe"
"$FAKE" update --dir "$WORK/update" >"$WORK/update.out" 2>&1 &
PIDS+=($!)
UPDATE_PORT=$(read_port "$WORK/update.out" 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p')
[ -n "$UPDATE_PORT" ] || fail "the fake update server did not start"

say "starting the program"
mkdir -p "$WORK/app"
cp "$APP" "$BUILD/src/skin.dll" "$WORK/app/"
QV_CLOUD_HOST=127.0.0.1:$CLOUD_PORT QV_UPDATE_SERVER=127.0.0.1:$UPDATE_PORT \
  "$WORK/app/castsender" --log "$LOG" >"$WORK/app.out" 2>&1 &
APP_PID=$!
PIDS+=("$APP_PID")
wait_for 200 program_window 490x315 || fail "the program's window did not show"
MAIN=$(program_window 490x315)
BAR=$(program_window 60x60) || fail "the floating toolbar is not shown"

wait_for 200 titled_window "晴岚远帆投屏-发现新版本" || fail "the update question did not show"
QUESTION=$(titled_window "晴岚远帆投屏-发现新版本")
sleep 1  # its Yes is greyed for the first second
shoot_window update-question.png "$QUESTION" 12
xdotool windowfocus --sync "$QUESTION" key Escape
wait_for 50 bash -c "! xdotool search --onlyvisible --name '^晴岚远帆投屏-发现新版本\$' | grep -q ." ||
  fail "the update question did not close"

shoot_window main-window.png "$MAIN" 0
shoot_window toolbar-idle.png "$BAR" 8

say "connecting"
click_in "$MAIN" 230 178
xdotool type --delay 30 "127.0.0.1:$CONTROL_PORT"
click_in "$MAIN" 246 235
wait_for 300 log_has "User Call Remote Success" || fail "the connection did not come up"
wait_for 50 program_window 490x100 || fail "the window did not fold"
sleep 1  # the level meter shows the sound
shoot_window main-window-compact.png "$(program_window 490x100)" 0

say "sharing"
click_in "$(program_window 490x100)" 265 50
wait_for 100 log_has "VIDEO: Will use" || fail "sharing did not start"
if log_has "ourself gdi screen capture"; then
  wait_for 50 program_window 412x162 && click_in "$(program_window 412x162)" 205 122
fi
wait_for 50 bash -c "! xdotool search --onlyvisible --pid $APP_PID --name '^桌面共享客户端\$' | grep -q ." || true
shoot_window toolbar-casting.png "$BAR" 8
click_in "$BAR" 30 30
xdotool click --repeat 2 --delay 80 1
wait_for 50 program_window 490x100 || fail "a double-click on the toolbar did not bring the window back"
shoot_window main-window-casting.png "$(program_window 490x100)" 0

say "the tray menu"
# The tray icon: the program's window inside the tray host's panel at the top of the screen.
ICON=""
for w in $(xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null); do
  eval "$(xdotool getwindowgeometry --shell "$w")"
  [ "$Y" -lt 28 ] && [ "$HEIGHT" -le 28 ] && ICON=$w && break
done
[ -n "$ICON" ] || fail "the tray icon is not shown"
before=$(xdotool search --onlyvisible --pid "$APP_PID" | sort)
eval "$(xdotool getwindowgeometry --shell "$ICON")"
xdotool mousemove --sync "$((X + WIDTH / 2))" "$((Y + HEIGHT / 2))" click 3
new_window() { comm -13 <(echo "$before") <(xdotool search --onlyvisible --pid "$APP_PID" | sort) | head -n 1 | grep .; }
wait_for 50 new_window || fail "the tray menu did not show"
MENU=$(new_window)
eval "$(xdotool getwindowgeometry --shell "$MENU")"
# The menu and the corner of the screen with the tray above it.
shoot tray-menu.png "$((X - 10))" 0 "$((SCREEN_W - X + 10))" "$((Y + HEIGHT + 10))"

say "exiting through the tray menu"
xdotool key Up Return
wait_for 50 program_window 412x162 || fail "the exit question did not show"
click_in "$(program_window 412x162)" 150 122
wait_for 200 bash -c "! kill -0 $APP_PID" || fail "the program did not end"
say "done: $OUT"
