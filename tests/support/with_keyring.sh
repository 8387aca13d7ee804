#!/bin/sh
# Runs a command in a private D-Bus session holding an unlocked gnome-keyring, with a temporary home and
# XDG folders, so that tests use a real Secret Service without touching the user's own keyring.
set -eu
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -m 700 "$tmp/home" "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run"
export XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config" XDG_CACHE_HOME="$tmp/home/.cache"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
# The daemon reads the login password from standard input: an empty line creates and unlocks the
# "login" collection with an empty password (with no line at all it would ask a prompter instead).
status=0
dbus-run-session -- sh -c '
  printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 97
  exec "$@"' sh "$@" || status=$?
exit "$status"
