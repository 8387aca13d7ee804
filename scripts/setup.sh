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

# The URL parser's reference implementation, for its differential test only: a folder of its own.
ref="$root/tests/url-reference"
if [ -f "$ref/package-lock.json" ] && ! cmp -s "$ref/package-lock.json" "$ref/node_modules/.installed-lock" 2>/dev/null; then
  (cd "$ref" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$ref/package-lock.json" "$ref/node_modules/.installed-lock"
fi
