#!/usr/bin/env bash
# The whole test run behind `make test`, as stages that each build what they
# need and run their tests on a private desktop (scripts/test-env.sh):
#
#   format                 every C++ file as .clang-format says (a diff
#                          where not; scripts/check-format.sh)
#   ctest release          every test, release build (build/); the tests
#                          that judge sound at a sink ("atsink") last, with
#                          nothing else running beside them
#   ctest ASan+UBSan       every test but the slow-under-sanitizer ones
#                          ("nosan": the whole program's at a sink, whose
#                          verdicts are the release build's)
#   ctest TSan             the media and robustness suites (engine, feed,
#                          ring, outputs, decoders on real files)
#   fuzzers                each libFuzzer harness for FUZZ_SECONDS
#   package                as root: the Debian package installed with apt,
#                          played, removed (skipped otherwise)
#
# On a machine of 8 CPUs or more (JOBS), the sanitizer and fuzzer stages,
# which judge memory and races and no timing, run at once, each built first.
# Every stage runs even when an earlier one failed; the last line sums them
# up ("N passed, N failed", then ", N skipped" when a stage or a test
# skipped), and the exit status is non-zero when any failed.
#
# Environment: STAGES (some of "format release asan tsan fuzz package"; default all),
# BUILD, ASAN_BUILD, TSAN_BUILD, FUZZ_BUILD, JOBS, CMAKE_ARGS, FUZZ_SECONDS,
# PACKAGE_TEST (1: run the package stage; default: when root).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

BUILD=${BUILD:-build}
ASAN_BUILD=${ASAN_BUILD:-build-asan}
TSAN_BUILD=${TSAN_BUILD:-build-tsan}
FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
# The ASan stage's tests mostly wait (sound played in real time, a desktop's
# windows), so where the stages run one at a time it runs twice as many at
# once as there are CPUs (on two CPUs: 187 s instead of 345 s). TSan's keep
# their CPUs busy, and gain nothing from it.
ASAN_JOBS=$((JOBS >= 8 ? JOBS : 2 * JOBS))
# The at-sink tests' ctest -j: see release().
ATSINK_JOBS=$((JOBS >= 8 ? JOBS : 8))
CMAKE_ARGS=${CMAKE_ARGS:-}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
PACKAGE_TEST=${PACKAGE_TEST:-$([ "$(id -u)" = 0 ] && echo 1 || echo 0)}
STAGES=" ${STAGES:-format release asan tsan fuzz package} "
unset TARGETS  # configure_and_build's, never the caller's
wanted() { [[ $STAGES == *" $1 "* ]]; }

names=() results=() passed=0 failed=0 skipped=0
record() {  # record NAME RESULT DETAIL
  names+=("$1") results+=("$2${3:+ ($3)}")
  case $2 in passed) ((passed++)) ;; failed) ((failed++)) ;; *) ((skipped++)) ;; esac
}

# ctest's own tally over every ctest run in a log, e.g. "27 tests, 0 failed,
# 1 skipped".
skips() { grep -cE '^\s*[0-9]+ - .*\(Skipped\)$' "$1"; }
tally() {
  local total=0 bad=0 line out
  while read -r line; do
    [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]] || continue
    ((bad += BASH_REMATCH[1], total += BASH_REMATCH[2]))
  done < <(grep -E '^[0-9]+% tests passed' "$1")
  out="$total tests, $bad failed"
  (($(skips "$1") > 0)) && out+=", $(skips "$1") skipped"
  ((total > 0)) && echo "$out"
}
# record_log NAME STATUS LOG: records a stage from its log, and counts the
# tests it skipped.
skipped_tests=0
record_log() {
  record "$1" "$2" "$(tally "$3")"
  ((skipped_tests += $(skips "$3")))
}

# stage NAME LOG COMMAND...: runs the command, its output to the terminal and LOG.
stage() {
  local name=$1 log=$2
  shift 2
  echo "=== make test: $name"
  mkdir -p "$(dirname "$log")"
  if "$@" 2>&1 | tee "$log"; then
    record_log "$name" passed "$log"
  else
    record_log "$name" failed "$log"
  fi
}

# The same for stages run at once: each into its LOG only; `collect` then
# prints each log in turn and records its stage.
bg_names=() bg_logs=() bg_pids=()
stage_bg() {
  local name=$1 log=$2
  shift 2
  mkdir -p "$(dirname "$log")"
  echo "=== make test: $name (at once with the others; its output follows when it ends)"
  "$@" >"$log" 2>&1 &
  bg_names+=("$name") bg_logs+=("$log") bg_pids+=($!)
}
collect() {
  local i
  for i in "${!bg_pids[@]}"; do
    local result=passed
    wait "${bg_pids[$i]}" || result=failed
    echo "=== make test: ${bg_names[$i]} ($result)"
    cat "${bg_logs[$i]}"
    record_log "${bg_names[$i]}" "$result" "${bg_logs[$i]}"
  done
  bg_names=() bg_logs=() bg_pids=()
}

# configure_and_build DIR CMAKE-OPTIONS...: every target, or those that
# TARGETS (in the environment) names.
configure_and_build() {
  local dir=$1
  shift
  # shellcheck disable=SC2086
  cmake -S . -B "$dir" -G Ninja "$@" $CMAKE_ARGS >/dev/null &&
    cmake --build "$dir" -j "$JOBS" ${TARGETS:+--target $TARGETS}
}

release() {
  # The Debian package too: a packaging test unpacks it.
  configure_and_build "$BUILD" && cmake --build "$BUILD" --target package >/dev/null || return 1
  local rc=0
  scripts/test-env.sh ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -LE "install|atsink" || rc=1
  # Alone on the machine: a server that waits for a CPU drops sound. Each
  # takes about a sixth of a CPU, waiting on the sound in real time, and asks
  # for four (PROCESSORS): one runs for every four CPUs, and two at least
  # (on two CPUs, 34 % busy).
  scripts/test-env.sh ctest --test-dir "$BUILD" --output-on-failure -j "$ATSINK_JOBS" -L atsink || rc=1
  return $rc
}

# Each sanitizer stage builds what its tests need (TSan: the media and
# robustness tests), then runs them.
build_asan() { configure_and_build "$ASAN_BUILD" -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON; }
run_asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0 \
    scripts/test-env.sh ctest --test-dir "$ASAN_BUILD" --output-on-failure -j "$ASAN_JOBS" -LE "nosan|install"
}
asan() { build_asan && run_asan; }

build_tsan() {
  TARGETS="corvane-tests-media corvane-tests-robustness" \
    configure_and_build "$TSAN_BUILD" -DCMAKE_BUILD_TYPE=Debug -DCORVANE_TSAN=ON
}
run_tsan() {
  # G_SLICE=always-malloc: GLib's slice allocator hands blocks between
  # threads through magazines guarded by futexes TSan does not see, so a
  # block that one thread wrote and another later frees looks like a race
  # inside GLib; with plain malloc TSan's own allocator tracks each block.
  G_SLICE=always-malloc TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp die_after_fork=0 halt_on_error=1" \
    scripts/test-env.sh ctest --test-dir "$TSAN_BUILD" --output-on-failure -j "$JOBS" -L "^media|^robustness"
}
tsan() { build_tsan && run_tsan; }

build_fuzzers() {
  TARGETS="fuzz_smf fuzz_mp3 fuzz_ogg fuzz_open" configure_and_build "$FUZZ_BUILD" -DCMAKE_CXX_COMPILER=clang++ \
    -DCORVANE_FUZZ=ON -DCORVANE_SANITIZE=ON -DBUILD_TESTING=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
}
run_fuzzers() { fuzz/run.sh "$FUZZ_BUILD" "$FUZZ_SECONDS" "$root/tests/data"; }
fuzzers() { build_fuzzers && run_fuzzers; }

# A stage at once with others: its build has already run (or failed).
built_then() {  # built_then BUILD-STATUS RUN-FUNCTION
  (($1 == 0)) || { echo "make test: the build failed (see above)"; return 1; }
  "$2"
}

package() {
  # The one stage that touches the machine (/usr): two runs at once take
  # turns at it.
  cmake --build "$BUILD" --target package &&
    CORVANE_PACKAGE_TEST=1 flock "${TMPDIR:-/tmp}/corvane-package-test.lock" \
      scripts/test-env.sh ctest --test-dir "$BUILD" --output-on-failure -L install
}

logs=$BUILD/test-logs
wanted format && stage "format" "$logs/format.log" scripts/check-format.sh
wanted release && stage "ctest release" "$logs/release.log" release
if ((JOBS >= 8)); then
  # Built one after another (each build takes every CPU), then run at once.
  declare -A built=()
  for s in asan tsan fuzz; do
    wanted $s || continue
    echo "=== make test: building for $s"
    case $s in asan) build_asan ;; tsan) build_tsan ;; fuzz) build_fuzzers ;; esac
    built[$s]=$?
  done
  wanted asan && stage_bg "ctest ASan+UBSan" "$logs/asan.log" built_then "${built[asan]}" run_asan
  wanted tsan && stage_bg "ctest TSan" "$logs/tsan.log" built_then "${built[tsan]}" run_tsan
  wanted fuzz && stage_bg "fuzzers" "$logs/fuzz.log" built_then "${built[fuzz]}" run_fuzzers
  collect
else
  wanted asan && stage "ctest ASan+UBSan" "$logs/asan.log" asan
  wanted tsan && stage "ctest TSan" "$logs/tsan.log" tsan
  wanted fuzz && stage "fuzzers" "$logs/fuzz.log" fuzzers
fi
if wanted package; then
  if [ "$PACKAGE_TEST" = 1 ]; then
    stage "package" "$logs/package.log" package
  else
    record "package" skipped "installs into /usr: root only, or PACKAGE_TEST=1"
  fi
fi

echo
echo "=== make test: summary (logs in $logs/)"
for i in "${!names[@]}"; do
  printf '  %-18s %s\n' "${names[$i]}" "${results[$i]}"
done
summary="make test: $passed passed, $failed failed"
((skipped + skipped_tests > 0)) && summary+=", $((skipped + skipped_tests)) skipped"
echo "$summary"
((failed == 0))
