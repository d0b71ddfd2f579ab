#!/usr/bin/env bash
# Runs "$@" with a private X server (Xvfb) and a private PulseAudio server
# whose only sink is a null sink named "corvane_sink", then stops both.
# Works as root with no session bus, no display and no sound server, as in CI.
#
# Exports to the command:
#   DISPLAY, PULSE_SERVER, XDG_RUNTIME_DIR, HOME (private), CORVANE_SINK
#   CORVANE_PA_BIN, CORVANE_PA_ARGS: how to start the same server again
#   (the sound-fault tests kill and restart it).
set -uo pipefail

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-env.XXXXXX")
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  pkill -f "pulseaudio.*$work" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# X server: let Xvfb pick a free display number and tell us which.
exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -ac 2>"$work/xvfb.log")
pids+=($!)
read -r -t 20 dpy <&3 || { echo "test-env: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$dpy"

# Sound server with a null sink, reachable only through its private socket.
export CORVANE_SINK=corvane_sink
cat > "$work/default.pa" <<PA
load-module module-null-sink sink_name=$CORVANE_SINK rate=48000 channels=2
set-default-sink $CORVANE_SINK
load-module module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native
PA
mkdir -p "$XDG_RUNTIME_DIR/pulse"
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
export CORVANE_PA_BIN=pulseaudio
export CORVANE_PA_ARGS="-n -F $work/default.pa --daemonize=no --exit-idle-time=-1 --disallow-exit --log-target=file:$work/pulse.log --system=false"
# shellcheck disable=SC2086
pulseaudio $CORVANE_PA_ARGS &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
if ! pactl info >/dev/null 2>&1; then
  echo "test-env: pulseaudio did not start" >&2; cat "$work/pulse.log" >&2; exit 1
fi

"$@"
