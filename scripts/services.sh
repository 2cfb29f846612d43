#!/usr/bin/env bash
# Starts (or stops) the X display and the sound server the tests use.
#   eval "$(scripts/services.sh start DIR)"  -> exports DISPLAY, PULSE_SERVER, QV_SERVICES_DIR
#   scripts/services.sh stop DIR
# DIR keeps the process ids, the sockets and the logs. Nothing outside DIR is touched
# except the X socket of the display number chosen.
set -u
cmd=${1:?start|stop}; dir=${2:?directory}

start() {
  mkdir -p "$dir"
  local n=99
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1920x1080x24 -noreset -nolisten tcp +extension MIT-SHM +extension XFIXES +extension RANDR \
    >"$dir/xvfb.log" 2>&1 &
  echo $! >"$dir/xvfb.pid"
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done

  local rt="$dir/pulse-runtime"
  mkdir -p "$rt" && chmod 700 "$rt"
  XDG_RUNTIME_DIR="$rt" PULSE_RUNTIME_PATH="$rt/pulse" HOME="$dir" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
      --load="module-native-protocol-unix auth-anonymous=1 socket=$rt/native" \
      --load="module-null-sink sink_name=castsink" \
      --load="module-always-sink" >"$dir/pulse.log" 2>&1 &
  echo $! >"$dir/pulse.pid"
  for _ in $(seq 1 100); do [ -S "$rt/native" ] && break; sleep 0.05; done
  PULSE_SERVER="unix:$rt/native" pactl set-default-sink castsink >/dev/null 2>&1 || true

  echo "export DISPLAY=:$n"
  echo "export PULSE_SERVER=unix:$rt/native"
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
