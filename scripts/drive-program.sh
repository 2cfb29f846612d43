# Shared by the scripts that run the real program on a private display and use it as a person
# would (cast-demo.sh, screenshots.sh), and by the one that starts it on the user's display with
# the peers on loopback (run-with-display.sh); sourced, not run. The sourcing script sets ROOT,
# BUILD, WORK (a scratch folder that cleanup removes), LOG (the program's log) and, once
# started, APP_PID; it adds every process it starts to PIDS and the services' folder to SERVICES.
PIDS=()
SERVICES=""
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "$SERVICES" ] && "$ROOT/scripts/services.sh" stop "$SERVICES"
  rm -rf "$WORK"
}

# Starts the display and the sound server (SERVICES), a runtime folder of the program's own,
# then the command given (a desktop, say), then a tray host; false when the tray host did not
# come up.
start_display() { # [command...]
  SERVICES=$WORK/services
  local svc_env
  svc_env=$("$ROOT/scripts/services.sh" start "$SERVICES") || fail "the display or sound server did not start"
  eval "$svc_env"
  mkdir -p "$WORK/run" && chmod 700 "$WORK/run"
  export XDG_RUNTIME_DIR=$WORK/run
  [ $# -eq 0 ] || "$@"
  trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 28 \
    --SetDockType true --expand false >"$WORK/trayer.log" 2>&1 &
  PIDS+=($!)
  wait_for 50 xdotool search --class trayer
}

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1; shift
  for _ in $(seq 1 "$tenths"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}
log_has() { grep -qF -- "$1" "$LOG" 2>/dev/null; }
# The first line of a file matching a sed expression's capture, once it is there.
read_port() { # file sed-expression
  local p=""
  for _ in $(seq 1 100); do
    p=$(sed -n "$2" "$1" 2>/dev/null | head -n 1)
    [ -n "$p" ] && break
    sleep 0.1
  done
  echo "$p"
}
# A visible top-level window of the program with this size ("WxH"), by id.
program_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "${WIDTH}x${HEIGHT}" = "$1" ]; then echo "$w"; return 0; fi
  done
  return 1
}
# Clicks at a point of a window.
click_in() { # window x y [button]
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove "$((X + $2))" "$((Y + $3))" click "${4:-1}"
}

# Starts the program copied to WORK/app (its settings file may lie beside it) against the fake
# cloud service, logging to LOG; sets APP_PID and MAIN (its window), or fails.
start_program() {
  QV_CLOUD_HOST=127.0.0.1:$CLOUD_PORT QV_UPDATE_SERVER=127.0.0.1:1 \
    "$WORK/app/castsender" --log "$LOG" >"$WORK/app.out" 2>&1 &
  APP_PID=$!
  PIDS+=("$APP_PID")
  wait_for 200 program_window 490x315 || fail "the program's window did not show (see $LOG)"
  MAIN=$(program_window 490x315)
}

# Opens the floating toolbar's menu and picks an item with the keys given.
toolbar_menu() { # keys...
  local bar
  bar=$(program_window 60x60) || fail "the floating toolbar is not shown"
  click_in "$bar" 30 30 3
  sleep 0.8
  local k
  for k in "$@"; do xdotool key "$k"; sleep 0.2; done
}

# Starts the fake cloud service, the test receiver on free mirror ports (writing what it takes
# to the files given) and the fake receiver's control side; sets CLOUD_PORT, MIRROR, RX_PID and
# CONTROL_PORT, or fails.
start_peers() { # video-file audio-file
  start_receiver "$1" "$2"
  start_cloud
}

# Starts the test receiver on free mirror ports (writing what it takes to the files given) and
# the fake receiver's control side in front of it; sets MIRROR, RX_PID and CONTROL_PORT, or fails.
start_receiver() { # video-file audio-file
  local fake=$BUILD/tools/fakereceiver/fakereceiver rx=$BUILD/tools/testreceiver/qv_testreceiver started=""
  # A mirror port whose media ports (P, P+2, P+3) are free.
  for _ in $(seq 1 20); do
    MIRROR=$((40000 + (RANDOM % 2500) * 8))
    "$rx" --port "$MIRROR" --video "$1" --audio "$2" >"$WORK/rx.out" 2>&1 &
    RX_PID=$!
    sleep 0.3
    if kill -0 "$RX_PID" 2>/dev/null; then started=1; PIDS+=("$RX_PID"); break; fi
  done
  [ -n "$started" ] || fail "the test receiver found no free ports"
  "$fake" control --mirror-port "$MIRROR" >"$WORK/control.out" 2>&1 &
  PIDS+=($!)
  CONTROL_PORT=$(read_port "$WORK/control.out" 's/.*cast code 127\.0\.0\.1:\([0-9]*\).*/\1/p')
  [ -n "$CONTROL_PORT" ] || fail "the fake receiver did not start"
}

# Starts the fake cloud service with the arguments given (e.g. --ip A --rport P: the receiver
# it names for six-digit codes); sets CLOUD_PORT, or fails.
start_cloud() { # [fakereceiver cloud arguments...]
  "$BUILD/tools/fakereceiver/fakereceiver" cloud "$@" >"$WORK/cloud.out" 2>&1 &
  PIDS+=($!)
  CLOUD_PORT=$(read_port "$WORK/cloud.out" 's/^fake cloud on 127\.0\.0\.1:\([0-9]*\).*/\1/p')
  [ -n "$CLOUD_PORT" ] || fail "the fake cloud service did not start"
}
