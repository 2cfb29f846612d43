#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
#   With a display (DISPLAY set and answering): starts castsender for the user. Without
#   QV_CLOUD_HOST the bundled fake cloud service runs on loopback for it (there is no public
#   cloud service): offline codes and address:port then work; set QV_CLOUD_HOST=host[:port]
#   to use a real one. Arguments go to the program (e.g. --log FILE).
#   Without one (a fresh machine, CI): shows the main job end to end on a private virtual
#   display (scripts/cast-demo.sh; its arguments, e.g. --seconds N, --out DIR) and prints
#   where its results are.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what runs here: the program (with its skin beside it), the fake cloud service and, for
# the demo, the test receiver and the screen pattern. ./test.sh builds the rest.
cmake --build build -j "$(nproc)" --target castsender fakereceiver qv_testreceiver qv_screenpattern

if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  exec ./scripts/cast-demo.sh "$@"
fi

cloud_pid=""
if [ -z "${QV_CLOUD_HOST:-}" ]; then
  cloud_out=$(mktemp /tmp/qv-cloud.XXXXXX)
  build/tools/fakereceiver/fakereceiver cloud >"$cloud_out" 2>&1 &
  cloud_pid=$!
  trap 'kill "$cloud_pid" 2>/dev/null; wait "$cloud_pid" 2>/dev/null; rm -f "$cloud_out"' EXIT
  port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^fake cloud on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$cloud_out" | head -n 1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "run.sh: the fake cloud service did not start"; exit 1; }
  export QV_CLOUD_HOST=127.0.0.1:$port
  echo "run.sh: cloud service: the bundled fake on $QV_CLOUD_HOST (set QV_CLOUD_HOST for a real one)"
fi
build/src/castsender "$@"
