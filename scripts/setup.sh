#!/usr/bin/env bash
# Installs, with apt-get, every Debian package listed in the given lists
# (default: scripts/deps.txt) that is not installed yet. Does nothing (and
# needs no network) when all are there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
(($# > 0)) || set -- "$here/deps.txt"
mapfile -t wanted < <(cat "$@" | grep -v '^\s*#' | awk 'NF{print $1}')
missing=()
for p in "${wanted[@]}"; do
  st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $st == "install ok installed" ]] || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0
echo "setup: installing ${missing[*]}"
sudo=""
[[ $(id -u) == 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
