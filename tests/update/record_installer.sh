#!/bin/sh
# Stands in for the update helper: records the arguments it was started with, its standard input exactly
# (the package's path and a line feed), the package it was given and the modes of the package and its
# folder, in the folder PATHWELL_RECORD_DIR names, and then tells the waiting assistant it has taken over,
# as the helper does (the pipe "ready" beside the package).
set -eu
out="$PATHWELL_RECORD_DIR"
for arg in "$@"; do printf '%s\n' "$arg"; done > "$out/args.tmp"
cat > "$out/input"
package="$(cat "$out/input")"
cp "$package" "$out/package"
stat -c '%a' "$(dirname "$package")" > "$out/folder-mode"
stat -c '%a' "$package" > "$out/package-mode"
# Written last: once it is there, everything else is.
mv "$out/args.tmp" "$out/args"
printf 1 > "$(dirname "$package")/ready"
