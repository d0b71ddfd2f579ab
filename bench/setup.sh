#!/usr/bin/env bash
# Installs, with apt-get, every package in bench/deps.txt (and the project's
# own scripts/deps.txt) that is not installed yet; needs no network when all
# are there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../scripts/setup.sh"
mapfile -t wanted < <(grep -v '^\s*#' "$here/deps.txt" | awk 'NF{print $1}')
missing=()
for p in "${wanted[@]}"; do
  st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $st == "install ok installed" ]] || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0
echo "bench setup: installing ${missing[*]}"
sudo=""
[[ $(id -u) == 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
