#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# zrtray where there is nowhere to show the icon: it must end at once with 0 and a message, and
# touch nothing (no control folder, no lock). Also its usage errors.
set -uo pipefail
ZRTRAY="$1"
T="$(mktemp -d)"
BUS_PID=
trap '[ -z "$BUS_PID" ] || kill "$BUS_PID"; rm -rf "$T"' EXIT
mkdir -p "$T/run" "$T/config"
chmod 700 "$T/run"

fail=0
# run name expected-rc expected-stderr-substring [env assignments...]
run() {
  local name="$1" want_rc="$2" want_err="$3"
  shift 3
  local rc=0
  env -i PATH="$PATH" HOME="$T" XDG_RUNTIME_DIR="$T/run" XDG_CONFIG_HOME="$T/config" "$@" \
    timeout 20 "$ZRTRAY" ${ZRTRAY_ARGS[@]+"${ZRTRAY_ARGS[@]}"} >"$T/out" 2>"$T/err" || rc=$?
  if [ "$rc" != "$want_rc" ]; then
    echo "FAIL $name: exit status $rc, expected $want_rc"
    cat "$T/err"
    fail=1
  elif ! grep -qF -- "$want_err" "$T/err"; then
    echo "FAIL $name: expected \"$want_err\" on standard error, got:"
    cat "$T/err"
    fail=1
  fi
  if [ -s "$T/out" ]; then
    echo "FAIL $name: unexpected standard output:"
    cat "$T/out"
    fail=1
  fi
  if [ -n "$(ls -A "$T/run")" ]; then
    echo "FAIL $name: left files in the runtime folder:"
    ls -A "$T/run"
    fail=1
  fi
}

ZRTRAY_ARGS=()
run no-display 0 "zrtray: no display, so no icon to show"
ZRTRAY_ARGS=(--home "$T")
run no-display-with-home 0 "zrtray: no display, so no icon to show"
ZRTRAY_ARGS=()
run empty-display 0 "zrtray: no display, so no icon to show" DISPLAY= WAYLAND_DISPLAY=
run no-session-bus 0 "no session bus" DISPLAY=:97 \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$T/no-bus"
run wayland-no-session-bus 0 "no session bus" WAYLAND_DISPLAY=wayland-97 \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$T/no-bus"

# A session bus of our own, without a status-notifier watcher on it.
if command -v dbus-daemon >/dev/null; then
  dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$T/bus.address" 4>"$T/bus.pid"
  BUS_PID="$(cat "$T/bus.pid")"
  run no-watcher 0 "zrtray: no status-notifier host on the session bus, so no icon to show" \
    DISPLAY=:97 DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$T/bus.address")"
else
  echo "no-watcher: not run, dbus-daemon is not installed"
fi

ZRTRAY_ARGS=(--bogus)
run unknown-option 2 "usage: zrtray [--home DIR]"
ZRTRAY_ARGS=(--home)
run home-without-folder 2 "usage: zrtray [--home DIR]"
ZRTRAY_ARGS=(extra)
run argument 2 "usage: zrtray [--home DIR]"

exit "$fail"
