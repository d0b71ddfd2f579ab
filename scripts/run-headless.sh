#!/usr/bin/env bash
# `make run` on a machine with no display: starts PROGRAM on a private desktop
# (scripts/test-env.sh: Xvfb, a session bus and a PulseAudio null sink, with
# IceWM for the title bar), says which display it is on, saves a screenshot
# of it once the window is up, and runs until the program ends or Ctrl+C,
# which ends it cleanly (exit 0).
#   scripts/run-headless.sh PROGRAM [ARGS...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${CORVANE_ENV_DIR:-}" ]; then
  exec "$here/test-env.sh" "$0" "$@"
fi

program=$1
shift
shot=${CORVANE_RUN_SCREENSHOT:-$(dirname "$program")/run.png}
pids=()
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  echo "make run: ended"
  exit 0
}
trap finish INT TERM

if command -v icewm >/dev/null; then
  mkdir -p "$CORVANE_ENV_DIR/icewm" && echo "ShowTaskBar=0" >"$CORVANE_ENV_DIR/icewm/preferences"
  ICEWM_PRIVCFG="$CORVANE_ENV_DIR/icewm" icewm >/dev/null 2>&1 &
  pids+=($!)
fi
"$program" "$@" &
player=$!
pids+=($player)

for _ in $(seq 150); do
  xdotool search --onlyvisible --name '^Corvane$' >/dev/null 2>&1 && break
  kill -0 "$player" 2>/dev/null || break
  sleep 0.1
done
sleep 0.3  # the first paint
if import -window root "$shot" 2>/dev/null; then
  saved="a screenshot of it is in $shot"
else
  saved="no screenshot could be taken"
fi
cat <<EOF
make run: no display here, so the player runs on a private X server, display $DISPLAY;
  $saved.
  To watch and use it live, attach a VNC server to that display from another
  terminal (for example: x11vnc -display $DISPLAY -localhost), or run
  'make run' from a desktop session.
  Press Ctrl+C to end it.
EOF
wait "$player"
status=$?
trap - INT TERM
for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
wait 2>/dev/null
exit "$status"
