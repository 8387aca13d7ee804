#!/usr/bin/env bash
# Repeats the roads of tests/codex_real with the newest @openai/codex (or the version given as the only
# argument) beside the pinned one, and reports what changed: the version, whether each step passed, and
# the feature flags, warnings, hosts and relay requests of the tool that are new or gone. Not part of CI:
# it asks the package registry for the newest version, installs it into a temporary folder and leaves the
# lock file alone. Exits 1 when a road fails with the newest version.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
wanted="${1:-latest}"
build="$root/build/test"
roads="$root/tests/codex_real"

bash "$root/scripts/setup.sh" >/dev/null
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPATHWELL_TESTING=ON >/dev/null
fi
cmake --build "$build" --parallel 4 --target bridge-driver fake-relay fake-release-feed >/dev/null
program() { find "$build" -name "$1" -type f -perm -u+x -print -quit; }
export BRIDGE_DRIVER="$(program bridge-driver)" FAKE_RELAY="$(program fake-relay)" \
  FAKE_RELEASE_FEED="$(program fake-release-feed)" CODEX_PACKAGE_CACHE="$build/tests/codex_real/package-cache"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
npm install --prefix "$work/npm" --no-save --no-audit --no-fund --loglevel=error "@openai/codex@$wanted" >/dev/null
newest="$work/npm/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl"

# run_roads <report folder> [package folder]: both roads, each with its observations, output and status.
run_roads() {
  mkdir -p "$1"
  for road in config install; do
    status=0
    (cd "$roads" && CODEX_ROAD_REPORT_DIR="$1" CODEX_PACKAGE_DIR="${2:-}" \
      PYTHONPATH="$root/tests" sh isolated.sh python3 -m unittest "${road}_road_test") >"$1/$road.log" 2>&1 || status=$?
    echo "$status" >"$1/$road.status"
  done
}

run_roads "$work/pinned"
if cmp -s "$roads/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/codex-package.json" \
  "$newest/codex-package.json"; then
  python3 "$roads/compat_report.py" "$work/pinned"
else
  run_roads "$work/newest" "$newest"
  python3 "$roads/compat_report.py" "$work/pinned" "$work/newest"
fi
