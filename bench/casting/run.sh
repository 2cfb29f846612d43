#!/usr/bin/env bash
# Casting benchmark: casts a 1920x1080 Xvfb screen (an animated test picture) for SECONDS at
# 30 fps with the settings file's defaults to the test receiver on loopback, on both picture
# roads: the virtual camera (the screen-grabbing input, what sharing takes when it delivers)
# and the desktop grabber. In the same run ffmpeg's x11grab encodes the same screen with
# libx264 at the same preset, tune, size and bit rate to an MPEG-TS UDP stream on loopback,
# with the scaler of each road: fast bilinear (the camera's pictures) and Lanczos (the
# grabber's). Prints frames delivered, CPU per frame and latency of each, and the CPU ratios.
# Usage: bench/casting/run.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
SECONDS_RUN=${2:-30}
CAST=$BUILD/tools/castcli/qv_castcli
RX=$BUILD/tools/testreceiver/qv_testreceiver
[ -x "$CAST" ] && [ -x "$RX" ] || { echo "build qv_castcli and qv_testreceiver first" >&2; exit 1; }

SVC=$(mktemp -d /tmp/qv-bench.XXXXXX)
cleanup() { kill ${PLAYER:-} ${RXPID:-} 2>/dev/null || true; "$ROOT/scripts/services.sh" stop "$SVC"; rm -rf "$SVC"; }
trap cleanup EXIT
eval "$("$ROOT/scripts/services.sh" start "$SVC")"

# A moving full-screen picture, so that the encoders have real work.
ffplay -v error -an -fs -noborder -left 0 -top 0 -x 1920 -y 1080 \
  -f lavfi "testsrc2=size=1920x1080:rate=30" >/dev/null 2>&1 &
PLAYER=$!
sleep 2

PORT=46000
ours() { # name, extra qv_castcli options...
  local name=$1; shift
  "$RX" --port $PORT --seconds $((SECONDS_RUN + 5)) >"$SVC/rx-$name.txt" 2>&1 &
  RXPID=$!
  sleep 0.3
  echo "== ours, $name: qv_castcli $*, 320x240, 150 kbit/s, 30 fps, superfast/zerolatency, ${SECONDS_RUN}s"
  "$CAST" --to 127.0.0.1:$PORT --seconds "$SECONDS_RUN" --no-audio --stats "$@" 2>/dev/null | tee "$SVC/ours-$name.txt"
  wait $RXPID || true
  RXPID=
  grep -E "^(datagrams|frames written)" "$SVC/rx-$name.txt" | sed 's/^/receiver: /'
}

theirs() { # scaler flags
  local flags=$1
  echo "== ffmpeg: x11grab -> scale ($flags) -> libx264 superfast/zerolatency 150k 320x240 -> mpegts udp, ${SECONDS_RUN}s"
  /usr/bin/time -f "%U %S" -o "$SVC/ff.time" \
    ffmpeg -v error -stats -f x11grab -framerate 30 -video_size 1920x1080 -draw_mouse 1 -i "$DISPLAY" \
      -t "$SECONDS_RUN" -vf "scale=320:240:flags=$flags" -c:v libx264 -preset superfast -tune zerolatency \
      -b:v 150k -maxrate 150k -bufsize 150k -g 150 -pix_fmt yuv420p \
      -f mpegts "udp://127.0.0.1:$((PORT + 10))?pkt_size=1316" 2>"$SVC/ff-$flags.txt" || true
  local frames cpu
  frames=$(tr '\r' '\n' <"$SVC/ff-$flags.txt" | grep -oE 'frame= *[0-9]+' | tail -n 1 | grep -oE '[0-9]+' || echo 0)
  cpu=$(awk '{print $1 + $2}' "$SVC/ff.time")
  FF_CPU_MS=$(awk -v c="$cpu" -v f="$frames" 'BEGIN { if (f > 0) printf "%.2f", c * 1000 / f; else print "0" }')
  echo "ffmpeg frames: $frames, cpu ${cpu}s, cpu per frame ms: $FF_CPU_MS"
}

ratio() { # our result file, ffmpeg's cpu per frame, label
  local ours
  ours=$(grep -oE 'cpu per frame ms: [0-9.]+' "$1" | grep -oE '[0-9.]+$')
  awk -v a="$ours" -v b="$2" -v l="$3" 'BEGIN { if (b > 0) printf "cpu per frame ratio (%s): %.2f\n", l, a / b }'
}

ours camera
grep -q '^road: virtual camera' "$SVC/ours-camera.txt" || echo "note: the virtual camera did not deliver; that run used the grabber"
theirs fast_bilinear
ratio "$SVC/ours-camera.txt" "$FF_CPU_MS" "camera / ffmpeg fast_bilinear"

ours grabber --grabber
theirs lanczos
ratio "$SVC/ours-grabber.txt" "$FF_CPU_MS" "grabber / ffmpeg lanczos"
