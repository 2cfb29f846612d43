#!/usr/bin/env bash
# A build with nothing changed does nothing, also after the tree is configured again (as
# run.sh and test.sh do before every build): the skin archive's generated pictures are
# not rewritten, so nothing is rendered or packed again.
#   nothing_changed_build_test.sh <cmake> <ninja>
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
CMAKE=${1:-cmake}
NINJA=${2:-ninja}
T=$(mktemp -d /tmp/qv-rebuild-test.XXXXXX)
trap 'rm -rf "$T"' EXIT
configure() {
  "$CMAKE" -S "$ROOT/tests/scripts/skin-tree" -B "$T/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$NINJA" \
    -DQV_SOURCE_DIR="$ROOT" >"$T/configure.log" 2>&1 || { cat "$T/configure.log"; exit 1; }
}
configure
"$NINJA" -C "$T/build" >"$T/build.log" 2>&1 || { cat "$T/build.log"; exit 1; }
[ -s "$T/build/skin/skin.dll" ] || { echo "FAILED: the first build made no skin.dll"; exit 1; }
fails=0
for round in "without configuring" "after configuring again"; do
  [ "$round" = "after configuring again" ] && configure
  out=$("$NINJA" -C "$T/build" -n -d explain 2>&1)
  if printf '%s\n' "$out" | grep -q "no work to do"; then
    echo "ok: nothing to do $round"
  else
    echo "FAILED: work left $round:"
    printf '%s\n' "$out"
    fails=$((fails + 1))
  fi
done
exit $fails
