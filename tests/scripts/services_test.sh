#!/usr/bin/env bash
# scripts/services.sh: after "start" both servers answer, also when two runs start at
# once; a server that does not start (or never answers) makes "start" fail with a
# message naming it, print no environment and leave nothing running.
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SVC="$ROOT/scripts/services.sh"
T=$(mktemp -d /tmp/qv-services-test.XXXXXX)
fails=0
cleanup() {
  for d in "$T"/run*; do [ -d "$d" ] && "$SVC" stop "$d"; done
  rm -rf "$T"
}
trap cleanup EXIT
check() { # name, condition
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fails=$((fails + 1)); fi
}
answers() { # env file: both servers answer with that environment
  (eval "$(cat "$1")" && xdpyinfo >/dev/null 2>&1 && pactl info >/dev/null 2>&1)
}
stub() { # dir name body: a stand-in program on a PATH of its own
  mkdir -p "$T/$1" && printf '#!/bin/sh\n%s\n' "$3" >"$T/$1/$2" && chmod +x "$T/$1/$2"
}
gone() { # pid...: each process has ended (a killed one may take a moment on a busy machine)
  local pid
  for pid in "$@"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || continue 2; sleep 0.1; done
    return 1
  done
}

"$SVC" start "$T/run1" >"$T/env1" 2>"$T/err1" & p1=$!
"$SVC" start "$T/run2" >"$T/env2" 2>"$T/err2" & p2=$!
wait $p1; r1=$?
wait $p2; r2=$?
check "two starts at once succeed" '[ $r1 -eq 0 ] && [ $r2 -eq 0 ]'
d1=$(sed -n 's/^export DISPLAY=//p' "$T/env1")
d2=$(sed -n 's/^export DISPLAY=//p' "$T/env2")
check "they get two displays" '[ -n "$d1" ] && [ -n "$d2" ] && [ "$d1" != "$d2" ]'
check "both servers of each answer" 'answers "$T/env1" && answers "$T/env2"'
xpid=$(cat "$T/run1/xvfb.pid"); ppid=$(cat "$T/run1/pulse.pid")
"$SVC" stop "$T/run1"
check "stop ends both servers" 'gone "$xpid" "$ppid"'

stub xfail Xvfb 'echo "Fatal server error: no screens" >&2; exit 1'
PATH="$T/xfail:$PATH" "$SVC" start "$T/run3" >"$T/env3" 2>"$T/err3"; r=$?
check "a display that fails makes start fail" '[ $r -ne 0 ] && [ ! -s "$T/env3" ]'
check "... and says so, with the server's words" \
  'grep -q "the X display (Xvfb) did not start" "$T/err3" && grep -q "no screens" "$T/err3"'

stub xhang Xvfb 'exec sleep 60'
PATH="$T/xhang:$PATH" QV_SERVICES_WAIT_TENTHS=5 "$SVC" start "$T/run4" >"$T/env4" 2>"$T/err4"; r=$?
check "a display that never answers makes start fail" '[ $r -ne 0 ] && grep -q "Xvfb" "$T/err4"'
check "... and is stopped" '[ ! -f "$T/run4/xvfb.pid" ]'

stub pfail pulseaudio 'echo "Daemon startup failed." >&2; exit 1'
# The real display, known by its process: its number is free for another display at once.
stub pfail Xvfb "echo \$\$ >'$T/xvfb5.pid'; exec '$(command -v Xvfb)' \"\$@\""
PATH="$T/pfail:$PATH" "$SVC" start "$T/run5" >"$T/env5" 2>"$T/err5"; r=$?
n5=$(head -n 1 "$T/run5/display" 2>/dev/null)
x5=$(cat "$T/xvfb5.pid" 2>/dev/null)
check "a sound server that fails makes start fail" '[ $r -ne 0 ] && [ ! -s "$T/env5" ]'
check "... and says so" 'grep -q "the sound server (PulseAudio) did not start" "$T/err5"'
check "... and the display it started is stopped" '[ -n "$n5" ] && [ -n "$x5" ] && gone "$x5"'

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
