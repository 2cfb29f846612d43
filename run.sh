#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
# Until the application window is part of the build, this runs the headless caster:
#   ./run.sh --to RECEIVER_IP:MIRROR_PORT [options]   (./run.sh alone prints the options)
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/src/castsender ]; then
  exec build/src/castsender "$@"
fi
exec build/tools/castcli/qv_castcli "$@"
