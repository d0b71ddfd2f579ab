#!/usr/bin/env bash
# Runs "$@" on a private desktop of its own, then stops it:
#   - an X server (Xvfb) on a display number it picks itself,
#   - a D-Bus session bus (dbus-daemon) that only this run knows,
#   - a PulseAudio server whose only sink is a null sink named "corvane_sink".
# Nothing is shared with the machine's own session: the user's bus, display,
# sound server and configuration are out of reach, so two runs at once, or a
# run on a desktop with its own session bus, never meet. Works as root with
# no session bus, no display and no sound server, as in CI.
#
# Exports to the command:
#   DISPLAY, DBUS_SESSION_BUS_ADDRESS, PULSE_SERVER, PULSE_CLIENTCONFIG,
#   XDG_RUNTIME_DIR, HOME and the XDG_*_HOME folders (all private),
#   CORVANE_SINK, CORVANE_ENV_DIR (the run's own folder; gone at the end).
set -uo pipefail

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-env.XXXXXX")
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# Ctrl+C reaches the command too: let it end in its own way and take its
# exit status, then clean up.
trap ':' INT
trap 'exit 143' TERM

# Forget the machine's session: its bus, display, sound server and settings.
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY XAUTHORITY SESSION_MANAGER \
  PULSE_SERVER PULSE_SINK PULSE_SOURCE PULSE_COOKIE PULSE_RUNTIME_PATH PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR \
  XDG_SESSION_ID XDG_SESSION_TYPE XDG_SESSION_CLASS XDG_CURRENT_DESKTOP XDG_SEAT XDG_VTNR DESKTOP_SESSION
export CORVANE_ENV_DIR="$work"
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache" \
  XDG_STATE_HOME="$HOME/.local/state"
mkdir -p "$XDG_RUNTIME_DIR/pulse" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"

# X server: Xvfb picks a free display number and tells us which. One that
# gives no number (it can lose a race for a display with another run's
# server starting at the same moment) is asked again.
dpy=""
for try in 1 2 3; do
  exec 3< <(exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -ac 2>"$work/xvfb.log")
  xvfb=$!
  if read -r -t 20 dpy <&3; then
    pids+=("$xvfb")
    break
  fi
  kill "$xvfb" 2>/dev/null
  dpy=""
  echo "test-env: Xvfb gave no display number (try $try):" >&2
  cat "$work/xvfb.log" >&2
done
[[ -n $dpy ]] || { echo "test-env: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$dpy"

# Session bus: a daemon of our own, listening in our own folder.
exec 4< <(exec dbus-daemon --session --nofork --nopidfile --address="unix:dir=$work/run" --print-address=1 \
  2>"$work/dbus.log")
pids+=($!)
read -r -t 20 bus <&4 || { echo "test-env: dbus-daemon did not start" >&2; cat "$work/dbus.log" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS="$bus"

# Clients never start a sound server of their own: a test that takes the
# server away must find it gone.
printf 'autospawn = no\n' >"$work/client.conf"
export PULSE_CLIENTCONFIG="$work/client.conf"

# Sound server with a null sink, reachable only through its private socket.
# It runs with no bus and no display: PulseAudio claims a fixed name on the
# session bus, and the sound-fault tests start servers of their own beside it.
export CORVANE_SINK=corvane_sink
cat >"$work/default.pa" <<PA
load-module module-null-sink sink_name=$CORVANE_SINK rate=48000 channels=2
set-default-sink $CORVANE_SINK
load-module module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native
PA
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS pulseaudio -n -F "$work/default.pa" --daemonize=no \
  --exit-idle-time=-1 --disallow-exit --log-target="file:$work/pulse.log" --system=false &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
if ! pactl info >/dev/null 2>&1; then
  echo "test-env: pulseaudio did not start" >&2; cat "$work/pulse.log" >&2; exit 1
fi

"$@"
