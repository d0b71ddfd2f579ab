#!/usr/bin/env bash
# Installs what the benchmarks need beyond the project's own packages: the
# reference tools (bench/deps.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../scripts/setup.sh" "$here/../scripts/deps.txt" "$here/deps.txt"
