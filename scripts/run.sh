#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/release" --parallel
if [ -x "$root/build/release/pathwell" ]; then
  exec "$root/build/release/pathwell" "$@"
fi
echo "built; the program's window is not part of this build yet" >&2
