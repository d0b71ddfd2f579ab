#!/usr/bin/env bash
# Runs one Qt Test executable for ctest and says when it skipped: Qt Test
# exits 0 when a test function skips, so its closing "Totals:" line is read,
# and a run that passed but skipped something exits 77, the tests'
# SKIP_RETURN_CODE. A failure keeps its own status.
#   tests/support/qtest.sh EXECUTABLE [ARGS...]
set -u
out=$(mktemp "${TMPDIR:-/tmp}/corvane-qtest.XXXXXX") || exit 1
trap 'rm -f "$out"' EXIT
"$@" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
if ((rc == 0)) && grep -Eq '^Totals: [0-9]+ passed, [0-9]+ failed, [1-9][0-9]* skipped' "$out"; then
  exit 77
fi
exit "$rc"
