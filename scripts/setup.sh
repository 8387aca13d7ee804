#!/usr/bin/env bash
# Installs every Debian and npm package the project needs. Safe to run again: it installs only what is
# missing and never asks a question.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"

mapfile -t wanted < <(grep -hv -e '^#' -e '^[[:space:]]*$' "$here"/apt/*.list | sort -u)
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node.js with npm: the machine's own if present, Debian's otherwise.
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q --no-install-recommends nodejs npm
fi

# npm packages, each folder with a lock file of its own, installed only when missing or stale:
#   ui/                   the interface's build and test tools
#   tests/codex_real/     the real Codex command-line tool that the Codex roads run against the fakes
#   tests/url-reference/  the URL parser's reference implementation, for its differential test only
npm_ci_locked() {
  local dir="$1" stamp="$1/node_modules/.installed-lock"
  [ -f "$dir/package-lock.json" ] || return 0
  if ! cmp -s "$dir/package-lock.json" "$stamp" 2>/dev/null; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$stamp"
  fi
}
npm_ci_locked "$root/ui"
npm_ci_locked "$root/tests/codex_real"
npm_ci_locked "$root/tests/url-reference"
