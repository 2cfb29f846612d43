#!/usr/bin/env bash
# Resident memory of the real program over many calls, on a private display and sound server
# with the fake cloud service and a receiver on loopback: the program is started with the
# transmission size given (its settings file beside it), and each call is made through its
# window as a person would: connect with the cast code, optionally share the screen for a
# while, disconnect through the floating toolbar's menu. The program's resident memory
# (VmRSS) is read after each call has ended and printed after calls 1, 10, 20, 40 and the last.
#
#   bench/pipeline/program-calls.sh [--size WxH] [--calls N] [--cast SECONDS] [--build DIR] [--app FILE]
#
# --app runs another build of the program (with skin.dll beside it), for a before/after pair.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$ROOT/build
SIZE=320x240
CALLS=40
CAST=0
APP=""
while [ $# -gt 0 ]; do
  case "$1" in
    --size) SIZE=$2; shift 2 ;;
    --calls) CALLS=$2; shift 2 ;;
    --cast) CAST=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    --app) APP=$2; shift 2 ;;
    *) echo "usage: $0 [--size WxH] [--calls N] [--cast SECONDS] [--build DIR] [--app FILE]" >&2; exit 2 ;;
  esac
done
[ -n "$APP" ] || APP=$BUILD/src/castsender
for f in "$APP" "$(dirname "$APP")/skin.dll" "$BUILD/tools/fakereceiver/fakereceiver" \
  "$BUILD/tools/testreceiver/qv_testreceiver"; do
  [ -e "$f" ] || { echo "program-calls: $f is missing (build first)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/qv-calls.XXXXXX)
LOG=$WORK/castsender.log
. "$ROOT/scripts/drive-program.sh"
trap cleanup EXIT
fail() { echo "program-calls: $*" >&2; exit 1; }
count_of() { grep -cF -- "$1" "$LOG" 2>/dev/null || true; }
resident_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$APP_PID/status"; }

start_display || true
start_peers /dev/null /dev/null
mkdir -p "$WORK/app"
cp "$APP" "$(dirname "$APP")/skin.dll" "$WORK/app/"
printf '[Config]\nVideoTransWidth=%s\nVideoTransHeight=%s\n' "${SIZE%x*}" "${SIZE#*x}" >"$WORK/app/castsender.ini"
start_program
click_in "$MAIN" 230 178
sleep 0.3
xdotool type --delay 20 "127.0.0.1:$CONTROL_PORT"
sleep 0.3

printf 'program %s, %s calls%s:' "$SIZE" "$CALLS" "$([ "$CAST" != 0 ] && echo " with ${CAST}s of sharing")"
first=""
for call in $(seq 1 "$CALLS"); do
  up=$(count_of "User Call Remote Success")
  down=$(count_of "User Hangup Remote")
  click_in "$(program_window 490x315)" 246 235
  wait_for 300 bash -c "[ \$(grep -cF 'User Call Remote Success' '$LOG') -gt $up ]" ||
    fail "call $call: the connection did not come up"
  wait_for 50 program_window 490x100 || fail "call $call: the window did not fold"
  if [ "$CAST" != 0 ]; then
    shares=$(count_of "VIDEO: Will use")
    click_in "$(program_window 490x100)" 265 50
    wait_for 100 bash -c "[ \$(grep -cF 'VIDEO: Will use' '$LOG') -gt $shares ]" || fail "call $call: sharing did not start"
    # The notice about the desktop grabber, when it shows.
    wait_for 10 program_window 412x162 && click_in "$(program_window 412x162)" 205 122
    sleep "$CAST"
  else
    sleep 0.5
  fi
  toolbar_menu Down Down Return
  wait_for 100 bash -c "[ \$(grep -cF 'User Hangup Remote' '$LOG') -gt $down ]" ||
    fail "call $call: the disconnect did not happen"
  if ! wait_for 20 program_window 490x315; then
    # After sharing the window stays hidden: a double-click on the toolbar brings it back.
    click_in "$(program_window 60x60)" 30 30
    xdotool click --repeat 2 --delay 80 1
    wait_for 50 program_window 490x315 || fail "call $call: the window did not come back"
  fi
  sleep 0.5
  mb=$(resident_mb)
  [ -n "$first" ] || first=$mb
  case "$call" in 1 | 10 | 20 | 40 | "$CALLS") printf ' %s: %s MB' "$call" "$mb" ;; esac
done
awk -v a="$mb" -v b="$first" 'BEGIN { printf "; last / first %.2f\n", a / b }'
