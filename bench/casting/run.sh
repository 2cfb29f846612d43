#!/usr/bin/env bash
# Casting benchmark: casts a 1920x1080 Xvfb screen (an animated test picture) for SECONDS at
# 30 fps with the settings file's defaults to the test receiver on loopback, and in the same
# run has ffmpeg's x11grab encode the same screen with libx264 at the same preset, tune,
# size and bit rate to an MPEG-TS UDP stream on loopback. Prints both and the CPU ratio.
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
"$RX" --port $PORT --seconds $((SECONDS_RUN + 3)) >"$SVC/rx.txt" 2>&1 &
RXPID=$!
sleep 0.3
echo "== ours: qv_castcli, 320x240, 150 kbit/s, 30 fps, superfast/zerolatency, ${SECONDS_RUN}s"
"$CAST" --to 127.0.0.1:$PORT --seconds "$SECONDS_RUN" --no-audio --stats 2>/dev/null | tee "$SVC/ours.txt"
wait $RXPID || true
RXPID=
grep -E "^(datagrams|frames written)" "$SVC/rx.txt" | sed 's/^/receiver: /'

OURS_CPU_MS=$(grep -oE 'cpu per frame ms: [0-9.]+' "$SVC/ours.txt" | grep -oE '[0-9.]+$')

# ffmpeg with its default scaler (bicubic), then with the Lanczos filter our screen road uses.
for FLAGS in bicubic lanczos; do
  echo "== ffmpeg: x11grab -> scale ($FLAGS) -> libx264 superfast/zerolatency 150k 320x240 -> mpegts udp, ${SECONDS_RUN}s"
  /usr/bin/time -f "%U %S" -o "$SVC/ff.time" \
    ffmpeg -v error -stats -f x11grab -framerate 30 -video_size 1920x1080 -draw_mouse 1 -i "$DISPLAY" \
      -t "$SECONDS_RUN" -vf "scale=320:240:flags=$FLAGS" -c:v libx264 -preset superfast -tune zerolatency \
      -b:v 150k -maxrate 150k -bufsize 150k -g 150 -pix_fmt yuv420p \
      -f mpegts "udp://127.0.0.1:$((PORT + 10))?pkt_size=1316" 2>"$SVC/ff.txt" || true
  FF_FRAMES=$(tr '\r' '\n' <"$SVC/ff.txt" | grep -oE 'frame= *[0-9]+' | tail -n 1 | grep -oE '[0-9]+' || echo 0)
  FF_CPU=$(awk '{print $1 + $2}' "$SVC/ff.time")
  FF_CPU_MS=$(awk -v c="$FF_CPU" -v f="$FF_FRAMES" 'BEGIN { if (f > 0) printf "%.2f", c * 1000 / f; else print "0" }')
  echo "ffmpeg frames: $FF_FRAMES, cpu ${FF_CPU}s, cpu per frame ms: $FF_CPU_MS"
  awk -v a="$OURS_CPU_MS" -v b="$FF_CPU_MS" 'BEGIN { if (b > 0) printf "cpu per frame ratio (ours / ffmpeg %s): %.2f\n", "'"$FLAGS"'", a / b }'
done
