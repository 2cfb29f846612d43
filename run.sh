#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
#   With a display (DISPLAY set and answering): starts castsender for the user with a
#   receiver on this machine to cast to (scripts/run-with-display.sh): the test receiver on
#   loopback, whose cast code it prints; what the receiver takes is kept in ./received-<time>.
#   Without QV_CLOUD_HOST the bundled fake cloud service runs on loopback too (there is no
#   public cloud service) and answers six-digit codes with that receiver; set
#   QV_CLOUD_HOST=host[:port] to use a real one. Arguments go to the program (e.g. --log FILE).
#   Without one (a fresh machine, CI): shows the main job end to end on a private virtual
#   display (scripts/cast-demo.sh; its arguments, e.g. --seconds N, --out DIR) and prints
#   where its results are.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what runs here: the program (with its skin beside it), the fakes, the test receiver and,
# for the demo, the screen pattern. ./test.sh builds the rest.
cmake --build build -j "$(nproc)" --target castsender fakereceiver qv_testreceiver qv_screenpattern

if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  exec ./scripts/cast-demo.sh "$@"
fi
exec ./scripts/run-with-display.sh -- "$@"
