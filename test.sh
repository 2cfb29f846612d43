#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the normal build and all its tests (with a private Xvfb display and PulseAudio server),
#   2. each benchmark of the normal build once, with a short setting (that it runs and ends
#      well is checked; its figures are not),
#   3. the tests labelled "san" under AddressSanitizer + UndefinedBehaviorSanitizer (the
#      program's end-to-end cast among them),
#   4. the tests labelled "tsan" under ThreadSanitizer,
#   5. every libFuzzer target for a bounded time (FUZZ_SECONDS, default 10).
# Every build fails on a compiler or linker warning (QV_WERROR), so a later run on the same
# build folders fails on it again. A build that fails counts as one failure.
# The closing line counts what passed, failed and was skipped; the failed and the skipped
# are named above it.
# Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-10}

./scripts/install-deps.sh || { echo "test.sh: installing dependencies failed"; exit 1; }

passed=0; failed=0; skipped=0; stage_fail=0
skipped_names=()
failed_names=()
SVC=$(mktemp -d /tmp/qv-services.XXXXXX)
cleanup() { "$ROOT/scripts/services.sh" stop "$SVC"; rm -rf "$SVC"; }
trap cleanup EXIT
if ! svc_env=$("$ROOT/scripts/services.sh" start "$SVC"); then
  echo "test.sh: the test display or sound server did not start (see above); no tests were run"
  exit 1
fi
eval "$svc_env"

count_ctest() { # log, stage name: adds a ctest log's counts; a skipped test is not a passed one
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [ -n "$line" ]; then
    local f t s name
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    # ctest lists the tests it did not run (GTEST_SKIP: "Skipped") after its summary.
    s=0
    while IFS= read -r name; do
      [ -n "$name" ] || continue
      s=$((s + 1)); skipped_names+=("$2: $name")
    done < <(awk '/^The following tests did not run:/ { on = 1; next }
                  on && /^\t/ { sub(/^\t */, ""); print; next }
                  { on = 0 }' "$1")
    passed=$((passed + t - f - s)); failed=$((failed + f)); skipped=$((skipped + s))
    while IFS= read -r name; do
      [ -n "$name" ] && failed_names+=("$2: $name")
    done < <(awk '/^The following tests FAILED:/ { on = 1; next }
                  on && /^\t/ { sub(/^\t */, ""); print; next }
                  { on = 0 }' "$1")
  fi
}

fail() { # what: one failure, named in the closing lines
  failed=$((failed + 1)); stage_fail=1; failed_names+=("$1")
  echo "test.sh: $1 failed"
}

configure_build() { # dir target args...: fails on a compiler or linker warning too
  local dir=$1 target=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DQV_WERROR=ON "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" --target "$target" -j "$JOBS" 2>&1 | tee "$dir.build.log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || return 1
  local warnings
  warnings=$(grep -c -E '(^|[^A-Za-z])warning:' "$dir.build.log")
  if [ "$warnings" -ne 0 ]; then
    echo "test.sh: the build in $dir printed $warnings warning line(s):"
    grep -E '(^|[^A-Za-z])warning:' "$dir.build.log"
    return 1
  fi
}

run_ctest() { # dir name
  local dir=$1 name=$2
  echo "== $name: ctest"
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 600 2>&1 | tee "$dir.ctest.log"
  local rc=${PIPESTATUS[0]} before=$failed
  count_ctest "$dir.ctest.log" "$name"
  if [ "$rc" -ne 0 ]; then
    # A ctest that failed without naming a failed test (it could not run them) is one failure.
    if [ "$failed" -eq "$before" ]; then fail "$name ctest (status $rc)"; else stage_fail=1; fi
    echo "test.sh: $name tests failed"
  fi
}

run_bench() { # name, command...: one short run; passes when it ends with status 0
  local name=$1; shift
  local log="build/bench-$name.log" start=$SECONDS
  if timeout 300 "$@" >"$log" 2>&1; then
    passed=$((passed + 1)); echo "bench $name: ok ($((SECONDS - start)) s)"
  else
    tail -n 40 "$log"; fail "bench $name"
  fi
}

echo "== normal build"
mkdir -p build
if configure_build build all -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  run_ctest build normal
  echo "== benches (one short run each)"
  run_bench baselib build/bench/baselib/bench_baselib --quick
  run_bench capture build/bench/capture/bench_capture
  run_bench codec build/bench/codec/bench_codec 2 0
  if [ -x build/bench/fec/fec_bench ]; then
    run_bench fec build/bench/fec/fec_bench --quick
  else
    skipped=$((skipped + 1)); skipped_names+=("bench: fec (built only with ISA-L)")
  fi
  run_bench transport build/bench/transport/bench_transport
  run_bench pipeline-setup build/bench/pipeline/bench_pipeline setup 320 240 2
  run_bench pipeline-rounds build/bench/pipeline/bench_pipeline rounds 320 240 2 300
  run_bench program-calls bench/pipeline/program-calls.sh --calls 2
  run_bench casting bench/casting/run.sh build 2
else
  fail "normal build"
fi

echo "== ASan+UBSan build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if configure_build build-asan qv_tests -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address -DQV_TEST_LABEL_FILTER=san; then
  run_ctest build-asan asan
else
  fail "ASan build"
fi

echo "== TSan build"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/tsan.supp"
if configure_build build-tsan qv_tests -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread -DQV_TEST_LABEL_FILTER=tsan; then
  run_ctest build-tsan tsan
else
  fail "TSan build"
fi

echo "== fuzz build (clang)"
if CC=clang CXX=clang++ configure_build build-fuzz qv_fuzzers -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON; then
  while read -r fz; do
    [ -n "$fz" ] || continue
    exe=$(find build-fuzz -type f -name "$fz" -perm -u+x | head -n 1)
    corpus="build-fuzz/corpus/$fz"; mkdir -p "$corpus"
    seeds=()
    [ -d "tests/fuzz-seeds/$fz" ] && seeds=("tests/fuzz-seeds/$fz")
    echo "== fuzz $fz (${FUZZ_SECONDS}s)"
    if "$exe" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
         "$corpus" "${seeds[@]}" >"build-fuzz/$fz.log" 2>&1; then
      passed=$((passed + 1)); echo "fuzz $fz: ok ($(grep -c . "build-fuzz/$fz.log") log lines)"
    else
      tail -n 60 "build-fuzz/$fz.log"; fail "fuzzer $fz"
    fi
  done <build-fuzz/fuzzers.txt
else
  fail "fuzz build (clang)"
fi

echo
if [ "$skipped" -gt 0 ]; then
  echo "test.sh: skipped:"
  printf '  %s\n' "${skipped_names[@]}"
fi
if [ "${#failed_names[@]}" -gt 0 ]; then
  echo "test.sh: failed:"
  printf '  %s\n' "${failed_names[@]}"
fi
echo "test.sh: $passed passed, $failed failed, $skipped skipped"
[ "$stage_fail" -eq 0 ] && [ "$failed" -eq 0 ]
