#!/usr/bin/env bash
# The whole test run behind `make test`, as stages that each build what they
# need and run their tests on a private desktop (scripts/test-env.sh):
#
#   ctest release          every test, release build (build/)
#   ctest ASan+UBSan       every test but the slow-under-sanitizer ones
#   ctest TSan             the media and robustness suites (engine, feed,
#                          ring, outputs, decoders on real files)
#   fuzzers                each libFuzzer harness for FUZZ_SECONDS
#   package                as root: the Debian package installed with apt,
#                          played, removed (skipped otherwise)
#
# Every stage runs even when an earlier one failed; the last line sums them
# up, and the exit status is non-zero when any failed.
#
# Environment: STAGES (some of "release asan tsan fuzz package"; default all),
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
CMAKE_ARGS=${CMAKE_ARGS:-}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
PACKAGE_TEST=${PACKAGE_TEST:-$([ "$(id -u)" = 0 ] && echo 1 || echo 0)}
STAGES=" ${STAGES:-release asan tsan fuzz package} "
wanted() { [[ $STAGES == *" $1 "* ]]; }

names=() results=() passed=0 failed=0 skipped=0
record() {  # record NAME RESULT DETAIL
  names+=("$1") results+=("$2${3:+ ($3)}")
  case $2 in passed) ((passed++)) ;; failed) ((failed++)) ;; *) ((skipped++)) ;; esac
}

# ctest's own tally, e.g. "27 tests, 0 failed", from its log.
tally() {
  local line
  line=$(grep -E '^[0-9]+% tests passed' "$1" | tail -1)
  [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]] && echo "${BASH_REMATCH[2]} tests, ${BASH_REMATCH[1]} failed"
}

# stage NAME LOG COMMAND...: runs the command, its output to the terminal and LOG.
stage() {
  local name=$1 log=$2
  shift 2
  echo "=== make test: $name"
  mkdir -p "$(dirname "$log")"
  if "$@" 2>&1 | tee "$log"; then
    record "$name" passed "$(tally "$log")"
  else
    record "$name" failed "$(tally "$log")"
  fi
}

configure_and_build() {  # configure_and_build DIR CMAKE-OPTIONS...
  local dir=$1
  shift
  # shellcheck disable=SC2086
  cmake -S . -B "$dir" -G Ninja "$@" $CMAKE_ARGS >/dev/null && cmake --build "$dir" -j "$JOBS"
}

release() {
  configure_and_build "$BUILD" &&
    scripts/test-env.sh ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -LE install
}

asan() {
  configure_and_build "$ASAN_BUILD" -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0 \
      scripts/test-env.sh ctest --test-dir "$ASAN_BUILD" --output-on-failure -j "$JOBS" -LE "nosan|install"
}

tsan() {
  configure_and_build "$TSAN_BUILD" -DCMAKE_BUILD_TYPE=Debug -DCORVANE_TSAN=ON &&
    TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp die_after_fork=0 halt_on_error=1" \
      scripts/test-env.sh ctest --test-dir "$TSAN_BUILD" --output-on-failure -j "$JOBS" -L "^media|^robustness"
}

fuzzers() {
  # shellcheck disable=SC2086
  cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_FUZZ=ON -DCORVANE_SANITIZE=ON \
    -DBUILD_TESTING=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link $CMAKE_ARGS >/dev/null &&
    cmake --build "$FUZZ_BUILD" -j "$JOBS" --target fuzz_smf fuzz_mp3 fuzz_open &&
    fuzz/run.sh "$FUZZ_BUILD" "$FUZZ_SECONDS" "$root/tests/data"
}

package() {
  # The one stage that touches the machine (/usr): two runs at once take
  # turns at it.
  cmake --build "$BUILD" --target package &&
    CORVANE_PACKAGE_TEST=1 flock "${TMPDIR:-/tmp}/corvane-package-test.lock" \
      scripts/test-env.sh ctest --test-dir "$BUILD" --output-on-failure -L install
}

logs=$BUILD/test-logs
wanted release && stage "ctest release" "$logs/release.log" release
wanted asan && stage "ctest ASan+UBSan" "$logs/asan.log" asan
wanted tsan && stage "ctest TSan" "$logs/tsan.log" tsan
wanted fuzz && stage "fuzzers" "$logs/fuzz.log" fuzzers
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
((skipped > 0)) && summary+=", $skipped skipped"
echo "$summary"
((failed == 0))
