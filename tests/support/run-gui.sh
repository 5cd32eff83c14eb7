#!/usr/bin/env bash
# Runs one command under its own X server and its own private session bus, then takes both
# down. Usage: tests/support/run-gui.sh <command> [args...]; exits with the command's status.
#
# Xvfb -displayfd picks a free display itself, so runs in parallel never collide. The bus
# config has no service folders, so nothing installed (a notification daemon, a portal) is
# ever auto-started behind a test's back.
#
# ctest ends a timed-out test with SIGKILL, which no trap sees; a watchdog that gets SIGTERM
# when this script dies (parent-death signal) stops what was started and removes the folder.
set -u

if [ "$#" -eq 0 ]; then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quenda-gui.XXXXXX") || exit 1
chmod 700 "$work"
xvfb_pid=""
child=""
watchdog=""

cleanup() {
  if [ -n "$child" ]; then
    kill -TERM -- "-$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  if [ -n "$watchdog" ]; then
    kill -KILL "$watchdog" 2>/dev/null
    wait "$watchdog" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

mkdir -m 700 "$work/runtime"

cat >"$work/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

# Xvfb writes the display number to the file once it accepts connections.
setpriv --pdeathsig KILL Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
  3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!

display=""
# A loaded machine can take a while to start an X server.
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "run-gui: Xvfb exited early:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  display=$(head -n 1 "$work/display" 2>/dev/null)
  case "$display" in
    *[0-9]) break ;;
  esac
  display=""
  sleep 0.05
done
if [ -z "$display" ]; then
  echo "run-gui: Xvfb did not report a display within 60 s" >&2
  exit 1
fi

unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY XAUTHORITY
export DISPLAY=":$display"
export XDG_RUNTIME_DIR="$work/runtime"
export NO_AT_BRIDGE=1
export GSETTINGS_BACKEND=memory
export GDK_BACKEND=x11

# Its own process group (setsid does not fork here: a background job of a non-interactive
# shell is no group leader), so the bus, the command and its children go down together.
setsid dbus-run-session --config-file="$work/session.conf" -- "$@" &
child=$!

setpriv --pdeathsig TERM bash -c '
  trap "kill -TERM -- -$1 $2 2>/dev/null; rm -rf \"\$3\"; exit 0" TERM
  while :; do sleep 1; done' run-gui-watchdog "$child" "$xvfb_pid" "$work" &
watchdog=$!

wait "$child"
status=$?
# Whatever the command left running in its group goes too.
kill -TERM -- "-$child" 2>/dev/null
child=""
exit "$status"
