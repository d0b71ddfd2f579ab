#!/usr/bin/env bash
# Takes the README's and the AppStream metadata's screenshot from the real
# window: the built program on a private Xvfb with a window manager (for the
# title bar), captured with its frame.
#
#   packaging/screenshot.sh [BUILD_DIR] [OUT.png]    (defaults: build, docs/screenshot.png)
#
# Where the AppStream metadata names a published copy (CORVANE_SCREENSHOT_URL),
# it names the picture's size too: after a change, update
# CORVANE_SCREENSHOT_WIDTH/HEIGHT in resources/CMakeLists.txt (a test checks).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
out=${2:-$here/docs/screenshot.png}
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-shot.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3< <(Xvfb -displayfd 1 -screen 0 640x400x24 -nolisten tcp -ac 2>"$work/xvfb.log")
pids+=($!)
read -r -t 20 dpy <&3 || { echo "screenshot: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$dpy"
# IceWM honours the window's hints: a close box only, no minimize or maximize.
echo "ShowTaskBar=0" > "$work/preferences"
ICEWM_PRIVCFG=$work icewm >/dev/null 2>&1 &
pids+=($!)
sleep 1
"$build/corvane" >/dev/null 2>&1 &
pids+=($!)
id=""
for _ in $(seq 100); do
  id=$(xdotool search --onlyvisible --name '^Corvane$' 2>/dev/null | head -1) && [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || { echo "screenshot: the window did not come up" >&2; exit 1; }
sleep 0.5  # let the window manager draw the frame
/usr/bin/import -frame -window "$id" "$work/shot.png"
/usr/bin/convert "$work/shot.png" -strip "$out"
/usr/bin/identify "$out"
