#!/usr/bin/env bash
# Checks that every C++ file git tracks is laid out as .clang-format says;
# prints what clang-format would change (a unified diff) and fails when
# anything would. `scripts/check-format.sh --fix` rewrites the files instead.
set -uo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ ${1:-} == --fix ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
status=0
for f in "${files[@]}"; do
  if ! clang-format --dry-run -Werror "$f" 2>/dev/null; then
    clang-format "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" -
    status=1
  fi
done
if ((status == 0)); then
  echo "format: ${#files[@]} files as .clang-format says"
else
  echo "format: the files above differ from .clang-format (scripts/check-format.sh --fix rewrites them)"
fi
exit $status
