#!/usr/bin/env bash
# Formats the project's C++ (src/, tests/) with clang-format and the interface's sources (ui/) with Prettier.
#
#   scripts/format.sh            rewrite every file in the project's one style
#   scripts/format.sh --check    change nothing; list each misformatted line and exit 1 if there is one
#   scripts/format.sh --check FILE...   check only the C++ files named (the format check's own test uses it)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode=apply
if [ "${1:-}" = --check ]; then
  mode=check
  shift
fi

cpp_files() {
  if [ "$#" -gt 0 ]; then
    printf '%s\0' "$@"
  elif git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' | sed -z "s|^|$root/|"
  else
    find "$root/src" "$root/tests" -type f \( -name '*.cpp' -o -name '*.h' \) -print0
  fi
}

status=0
if [ "$mode" = apply ]; then
  cpp_files "$@" | xargs -0 -r clang-format -i --style="file:$root/.clang-format"
else
  # --dry-run prints one warning per misformatted place (file:line:column); --Werror makes it fail.
  cpp_files "$@" | xargs -0 -r clang-format --dry-run --Werror --style="file:$root/.clang-format" || status=1
fi

# Prettier runs when the C++ files were not named one by one. Without the interface's tools (ui/node_modules)
# the interface is not checked, which --check says and fails on: a check that could not look is no pass.
if [ "$#" -eq 0 ] && [ ! -x "$root/ui/node_modules/.bin/prettier" ]; then
  echo "the interface's sources are not checked: Prettier is missing (run npm ci in ui/)" >&2
  if [ "$mode" = check ]; then
    exit 1
  fi
elif [ "$#" -eq 0 ]; then
  cd "$root/ui"
  if [ "$mode" = apply ]; then
    node_modules/.bin/prettier --log-level warn --write .
  else
    node_modules/.bin/prettier --check . || status=1
  fi
fi
if [ "$status" -ne 0 ]; then
  echo "misformatted: run scripts/format.sh to apply the project's style" >&2
fi
exit "$status"
