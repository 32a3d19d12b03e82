#!/bin/sh
# Runs a test inside a private D-Bus session with an unlocked gnome-keyring of its own (the Secret
# Service), in a throw-away home. Exits 77 (skip) when no Secret Service can be started here.
set -u
command -v dbus-run-session >/dev/null 2>&1 || exit 77
command -v gnome-keyring-daemon >/dev/null 2>&1 || exit 77
dir=$(mktemp -d) || exit 1
export HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
    out=$(printf test | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>/dev/null) || exit 77
    eval "$out"
    "$@"
    status=$?
    [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null
    exit $status' sh "$@"
status=$?
rm -rf "$dir"
exit $status
