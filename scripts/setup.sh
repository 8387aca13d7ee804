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
  apt-get install -y -q "${missing[@]}"
fi

# Node.js with npm: the machine's own if present, Debian's otherwise.
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q nodejs npm
fi

if [ -f "$root/ui/package-lock.json" ]; then
  stamp="$root/ui/node_modules/.installed-lock"
  if ! cmp -s "$root/ui/package-lock.json" "$stamp" 2>/dev/null; then
    (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$root/ui/package-lock.json" "$stamp"
  fi
fi

# The real Codex command-line tool, which the Codex roads run against the fakes: a pinned version with a
# lock file of its own, kept apart from the interface's packages.
codex_dir="$root/tests/codex_real"
if [ -f "$codex_dir/package-lock.json" ]; then
  stamp="$codex_dir/node_modules/.installed-lock"
  if ! cmp -s "$codex_dir/package-lock.json" "$stamp" 2>/dev/null; then
    (cd "$codex_dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$codex_dir/package-lock.json" "$stamp"
  fi
fi
