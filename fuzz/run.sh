#!/usr/bin/env bash
# Runs each libFuzzer harness for SECONDS with seeds from the test media.
#   fuzz/run.sh BUILD_DIR SECONDS DATA_DIR
# DATA_DIR is tests/data: its folders (debian/, github/, npm/, and corvane/
# for what was made here) hold the files.
# Seeds and what the fuzzer learns live in BUILD_DIR/corpus/<harness>; a crash
# is written to BUILD_DIR/artifacts/ and makes this script fail. Inputs kept
# under fuzz/regressions/ are seeds too.
set -uo pipefail
build=$1 seconds=$2 data=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/../scripts/lsan.supp}
# fuzz_open loads the MIDI module from the build tree (media/modules/module.h).
export CORVANE_MODULE_DIR=$(cd "$build" && pwd)/lib/corvane/modules
# Each harness with its seeds, for SECONDS; its summary goes to
# BUILD_DIR/fuzz_<harness>.summary. Up to FUZZ_JOBS (default: the CPUs, at
# most the four harnesses) run at once.
fuzz_one() {
  local harness=$1 corpus="$build/corpus/$1" summary="$build/fuzz_$1.summary"
  mkdir -p "$corpus"
  if [ "$harness" = smf ]; then
    find "$data"/debian "$data"/github "$data"/npm -type f \( -name '*.mid' -o -name '*.kar' -o -name '*.rmi' \) \
      -size -64k -exec cp -n {} "$corpus/" \;
  elif [ "$harness" = mp3 ]; then
    find "$data"/debian "$data"/github "$data"/npm -type f \( -name '*.mp3' -o -name '*.bit' \) -size -64k \
      -exec cp -n {} "$corpus/" \;
  elif [ "$harness" = ogg ]; then
    # Whatever starts with an Ogg page, whatever its name (lena.ogg is over 64 KiB).
    find "$data"/debian "$data"/github "$data"/npm "$data"/corvane -type f -size -128k -exec sh -c \
      'for f; do [ "$(head -c 4 "$f")" = OggS ] && cp -n "$f" "$0/"; done' "$corpus" {} +
  else
    find "$data"/debian "$data"/github "$data"/npm "$data"/corvane -type f -size -64k -exec cp -n {} "$corpus/" \;
  fi
  cp -n "$here/regressions/$harness/"* "$corpus/" 2>/dev/null
  # The whole-path harness also starts from the MP3 decoder's reproducers.
  [ "$harness" = open ] && cp -n "$here/regressions/mp3/"* "$corpus/" 2>/dev/null
  echo "fuzz: $harness for ${seconds}s ($(ls "$corpus" | wc -l) inputs in the corpus)" >"$summary"
  "$build/fuzz_$harness" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$harness-" "$corpus" 2>"$build/fuzz_$harness.log"
  local rc=$?
  echo $rc >"$build/fuzz_$harness.rc"
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+ +DONE" "$build/fuzz_$harness.log" >>"$summary"
  if [ $rc -ne 0 ]; then
    echo "fuzz: $harness found a fault (exit $rc); see $build/fuzz_$harness.log and $build/artifacts/" >>"$summary"
    tail -40 "$build/fuzz_$harness.log" >>"$summary"
  fi
  return $rc
}

harnesses=(smf mp3 ogg open)
jobs=${FUZZ_JOBS:-$(nproc)}
((jobs > ${#harnesses[@]})) && jobs=${#harnesses[@]}
((jobs < 1)) && jobs=1
for harness in "${harnesses[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do
    wait -n
  done
  rm -f "$build/fuzz_$harness.rc"
  fuzz_one "$harness" &
done
wait
status=0
for harness in "${harnesses[@]}"; do
  cat "$build/fuzz_$harness.summary"
  [ "$(cat "$build/fuzz_$harness.rc" 2>/dev/null)" = 0 ] || status=1
done
exit $status
