#!/usr/bin/env bash
# Starts (or stops) the X display and the sound server the tests use.
#   eval "$(scripts/services.sh start DIR)"  -> exports DISPLAY, PULSE_SERVER, QV_SERVICES_DIR
#   scripts/services.sh stop DIR
# DIR keeps the process ids, the sockets and the logs. Nothing outside DIR is touched
# except the X socket of the display Xvfb picks. "start" succeeds only when both servers
# answer (xdpyinfo, pactl info); otherwise it says which one failed, stops what it
# started and exits non-zero. Several runs may start at once on one machine: Xvfb picks
# a free display number itself (-displayfd).
set -u
cmd=${1:?start|stop}; dir=${2:?directory}
# How long each server may take to answer (tenths of a second).
WAIT_TENTHS=${QV_SERVICES_WAIT_TENTHS:-200}

fail() { # what, log
  echo "services.sh: $1" >&2
  [ -f "$2" ] && sed 's/^/  | /' "$2" | tail -n 20 >&2
  stop
  exit 1
}

start_display() {
  : >"$dir/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp +extension MIT-SHM +extension XFIXES \
    +extension RANDR 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  echo $! >"$dir/xvfb.pid"
  local pid=$! n=""
  for _ in $(seq 1 "$WAIT_TENTHS"); do
    n=$(head -n 1 "$dir/display" 2>/dev/null)
    [ -n "$n" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$n" ] || fail "the X display (Xvfb) did not start" "$dir/xvfb.log"
  xdpyinfo -display ":$n" >/dev/null 2>&1 || fail "the X display :$n (Xvfb) does not answer" "$dir/xvfb.log"
  display=":$n"
}

start_sound() {
  local rt="$dir/pulse-runtime"
  mkdir -p "$rt" && chmod 700 "$rt"
  XDG_RUNTIME_DIR="$rt" PULSE_RUNTIME_PATH="$rt/pulse" HOME="$dir" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
      --load="module-native-protocol-unix auth-anonymous=1 socket=$rt/native" \
      --load="module-null-sink sink_name=castsink" \
      --load="module-always-sink" >"$dir/pulse.log" 2>&1 &
  echo $! >"$dir/pulse.pid"
  local pid=$! ok=""
  pulse="unix:$rt/native"
  for _ in $(seq 1 "$WAIT_TENTHS"); do
    if [ -S "$rt/native" ] && PULSE_SERVER=$pulse pactl info >/dev/null 2>&1; then ok=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$ok" ] || fail "the sound server (PulseAudio) did not start or does not answer" "$dir/pulse.log"
  PULSE_SERVER=$pulse pactl set-default-sink castsink >/dev/null 2>&1 ||
    fail "the sound server has no sink castsink" "$dir/pulse.log"
}

start() {
  mkdir -p "$dir"
  start_display
  start_sound
  echo "export DISPLAY=$display"
  echo "export PULSE_SERVER=$pulse"
  echo "export QV_SERVICES_DIR=$dir"
}

stop() {
  for f in "$dir/pulse.pid" "$dir/xvfb.pid"; do
    [ -f "$f" ] || continue
    pid=$(cat "$f"); kill "$pid" 2>/dev/null
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null; rm -f "$f"
  done
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
