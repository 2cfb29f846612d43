#!/usr/bin/env bash
# scripts/run-with-display.sh (what ./run.sh starts with a display), on the test display
# against a build, the program driven with xdotool as a person would: each cast code the script
# prints (the receiver's address code; a six-digit code through the bundled fake cloud) is typed
# as printed, connects and casts to the receiver it started, which keeps what it took in the
# folder it names; the receiver and the fakes end with the program, and everything ends on
# Ctrl-C. With QV_CLOUD_HOST set no fake cloud starts and no six-digit code is offered.
#   run_with_display_test.sh BUILD_DIR
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SRC_BUILD=$1
T=$(mktemp -d /tmp/qv-run-test.XXXXXX)
WORK=$T/work
BUILD=$T/build
mkdir -p "$WORK"
. "$ROOT/scripts/drive-program.sh"
fails=0
connects=0
script_pid=""
# A run that a failed step left behind ends as on Ctrl-C.
end_script() {
  [ -n "$script_pid" ] || return 0
  kill -INT -- "-$script_pid" 2>/dev/null
  wait "$script_pid" 2>/dev/null
  script_pid=""
}
end_all() {
  end_script
  cleanup
  rm -rf "$T"
}
trap end_all EXIT
check() { # name, condition
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fails=$((fails + 1)); return 1; fi
}
fail() { echo "FAILED: $*"; return 1; }
gone() { # pid...: each process has ended
  local pid
  for pid in "$@"; do wait_for 100 bash -c "! kill -0 $pid" || return 1; done
}

# The build as the script reads it, in a folder of the test's own: the program's settings file
# (the cast-code history) goes beside it, not into the build folder.
mkdir -p "$BUILD/src" "$BUILD/tools/fakereceiver" "$BUILD/tools/testreceiver"
cp "$SRC_BUILD/src/castsender" "$SRC_BUILD/src/skin.dll" "$BUILD/src/"
cp "$SRC_BUILD/tools/fakereceiver/fakereceiver" "$BUILD/tools/fakereceiver/"
cp "$SRC_BUILD/tools/testreceiver/qv_testreceiver" "$BUILD/tools/testreceiver/"
mkdir -p "$T/run" && chmod 700 "$T/run"
export XDG_RUNTIME_DIR=$T/run QV_UPDATE_SERVER=127.0.0.1:1

# One run of the script from the folder $1: types the code it prints ("address" or
# "six-digit"), connects, starts sharing until the receiver has taken pictures, then ends the
# program ("exit": through the toolbar's menu and its question; "ctrl-c": SIGINT to the
# script's process group, as a terminal sends it). Checks what the script started and left.
run_case() { # name code ending processes
  local name=$1 kind=$2 ending=$3 processes=$4 dir=$T/$1 code="" status=0
  end_script
  echo "== $name"
  mkdir -p "$dir"
  rm -f "$BUILD/src/castsender.ini"
  LOG=$dir/castsender.log
  (cd "$dir" && exec setsid "$ROOT/scripts/run-with-display.sh" --build "$BUILD" -- --log "$LOG" >"$dir/out" 2>&1) &
  script_pid=$!
  if [ "$kind" = address ]; then
    code=$(read_port "$dir/out" 's/.*type the cast code \(127\.0\.0\.1:[0-9]*\)$/\1/p')
  else
    code=$(read_port "$dir/out" 's/.*any six-digit code, e.g. \([0-9]\{6\}\),.*/\1/p')
  fi
  check "$name: the script prints the $kind code" '[ -n "$code" ]' || { cat "$dir/out"; return; }
  wait_for 300 pgrep -P "$script_pid" -x castsender
  APP_PID=$(pgrep -P "$script_pid" -x castsender)
  local peers
  peers=$(ps -o pid= --ppid "$script_pid" | tr -d ' ' | grep -vx "$APP_PID" | tr '\n' ' ')
  check "$name: the script runs $processes" '[ "$(ps -o comm= --ppid "$script_pid" | sort | xargs)" = "$processes" ]'
  wait_for 300 program_window 490x315 || { check "$name: the window shows" false; cat "$dir/out" "$LOG"; return; }
  MAIN=$(program_window 490x315)
  click_in "$MAIN" 230 178
  sleep 0.3
  xdotool type --delay 40 "$code"
  sleep 0.3
  click_in "$MAIN" 246 235
  if wait_for 300 log_has "User Call Remote Success"; then connects=$((connects + 1)); fi
  check "$name: $code connects" 'log_has "User Call Remote Success"' || { cat "$LOG"; return; }
  click_in "$(program_window 490x100)" 265 50
  check "$name: sharing starts" 'wait_for 300 log_has "VIDEO: Will use"'
  if log_has "ourself gdi screen capture"; then
    wait_for 50 program_window 412x162 && click_in "$(program_window 412x162)" 205 122
  fi
  check "$name: the receiver takes pictures" "wait_for 300 bash -c '[ -s $dir/received-*/received.h264 ]'"

  if [ "$ending" = exit ]; then
    toolbar_menu Up Return
    wait_for 100 program_window 412x162 && click_in "$(program_window 412x162)" 150 122
  else
    kill -INT -- "-$script_pid"
  fi
  wait_for 300 bash -c "! kill -0 $script_pid"
  check "$name: the script ends with the program" '! kill -0 "$script_pid" 2>/dev/null'
  wait "$script_pid" 2>/dev/null || status=$?
  script_pid=""
  if [ "$ending" = exit ]; then
    check "$name: ... with its status" '[ "$status" -eq 0 ]'
  else
    check "$name: ... on Ctrl-C, as ended by it" '[ "$status" -eq 130 ]'
  fi
  check "$name: the receiver and the fakes are gone" "gone $peers"
  local kept took decoded
  kept=$(sed -n 's/.* frames, kept in \(.*\) (received.h264, received.aac)$/\1/p' "$dir/out")
  took=$(sed -n 's/.*the receiver took \([0-9]*\) video frames.*/\1/p' "$dir/out")
  check "$name: the script names the folder it kept" '[ -n "$kept" ] && [ -d "$kept" ]'
  decoded=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
    "$kept/received.h264" 2>/dev/null | head -n 1)
  echo "$name: the receiver took ${took:-?} video frames, ${decoded:-0} decode"
  check "$name: every picture the receiver took decodes" '[ "${took:-0}" -gt 0 ] && [ "$decoded" = "$took" ]'
  check "$name: ... and the sound file is there" '[ -f "$kept/received.aac" ]'
}

# The program, the fake receiver's control side and the fake cloud, the test receiver.
run_case address-code address exit "castsender fakereceiver fakereceiver qv_testreceiver"
run_case six-digit-code six-digit exit "castsender fakereceiver fakereceiver qv_testreceiver"

# A cloud service of the user's own: the script starts none, offers no six-digit code, and the
# address code still reaches its receiver.
"$SRC_BUILD/tools/fakereceiver/fakereceiver" cloud >"$T/cloud.out" 2>&1 &
PIDS+=($!)
cloud_port=$(read_port "$T/cloud.out" 's/^fake cloud on 127\.0\.0\.1:\([0-9]*\).*/\1/p')
QV_CLOUD_HOST=127.0.0.1:$cloud_port run_case own-cloud-ctrl-c address ctrl-c "castsender fakereceiver qv_testreceiver"
check "own-cloud-ctrl-c: no six-digit code offered" '! grep -q "six-digit" "$T/own-cloud-ctrl-c/out"'

echo "connects: $connects of 3"
[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
