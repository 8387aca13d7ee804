#!/usr/bin/env bash
# format_check_test.sh FORMAT_SCRIPT WORK_FOLDER
#
# The format check as the test command runs it (scripts/format.sh --check, no files named), on a fixture
# tree: a copy of the script in the tree's scripts/ takes the tree for the project (its folder's parent), so
# the files it picks are the fixture's. The project's .clang-format and Prettier settings come along, and the
# interface's tools are the project's own (ui/node_modules).
set -euo pipefail
format="$1"
work="$2"
project="$(cd "$(dirname "$format")/.." && pwd)"
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$project/ui/node_modules/.bin/prettier" ] || fail "the interface's tools are not installed (ui/node_modules)"

tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/src/sample" "$tree/tests/sample" "$tree/build" "$tree/ui/src"
cp "$format" "$tree/scripts/format.sh"
cp "$project/.clang-format" "$tree/"
cp "$project/ui/.prettierrc.json" "$project/ui/.prettierignore" "$tree/ui/"
ln -s "$project/ui/node_modules" "$tree/ui/node_modules"

# A file the way a person leaves it after a rename: the second line of a declaration is out of line, and
# the pointer sits on the name.
misformatted_cpp() {
  cat <<'CPP'
#include <string>

namespace sample {

int count_parts(const std::string& first_part_of_the_name, const std::string& second_part_of_the_name,
                   const std::string& third_part) {
  return static_cast<int>(first_part_of_the_name.size() + second_part_of_the_name.size() + third_part.size() + 1);
}

const char *name() { return "sample"; }

}  // namespace sample
CPP
}
misformatted_cpp >"$tree/src/sample/sample.cpp"
# A header among the tests, with only its pointer out of place (line 4).
cat >"$tree/tests/sample/sample_fixture.h" <<'CPP'
#pragma once

namespace sample {
const char *fixture_name();
}  // namespace sample
CPP
# Neither is the project's C++: a file outside src/ and tests/, and one git does not track.
misformatted_cpp >"$tree/build/generated.cpp"
misformatted_cpp >"$tree/src/sample/untracked.cpp"
# The interface's source in double quotes, where the project's Prettier settings want single ones.
printf 'export const name = "sample";\n' >"$tree/ui/src/sample.ts"

git -C "$tree" init -q
git -C "$tree" add scripts src/sample/sample.cpp tests .clang-format ui/.prettierrc.json ui/.prettierignore ui/src
cp "$tree/build/generated.cpp" "$work/generated.cpp.before"
cp "$tree/src/sample/untracked.cpp" "$work/untracked.cpp.before"

# The check refuses the tree, naming every misformatted line of what the project holds and nothing else.
if out="$(bash "$tree/scripts/format.sh" --check 2>&1)"; then
  fail "the check passed a misformatted tree: $out"
fi
grep -q "src/sample/sample.cpp:5:" <<<"$out" || fail "the check did not name the break before the misaligned line: $out"
grep -q "src/sample/sample.cpp:10:" <<<"$out" || fail "the check did not name the pointer's place: $out"
grep -q "tests/sample/sample_fixture.h:4:" <<<"$out" || fail "the check did not look at the tests' headers: $out"
grep -q "src/sample.ts" <<<"$out" || fail "the check did not look at the interface's sources: $out"
if grep -q "generated.cpp\|untracked.cpp" <<<"$out"; then
  fail "the check looked at files that are not the project's C++: $out"
fi

# Applied, the style passes its own check and leaves the files that are not the project's as they were.
bash "$tree/scripts/format.sh" >/dev/null
out="$(bash "$tree/scripts/format.sh" --check 2>&1)" || fail "the check refused the tree it formatted: $out"
grep -q '^const char\* name()' "$tree/src/sample/sample.cpp" || fail "the pointer did not move to the type"
grep -q '^const char\* fixture_name();' "$tree/tests/sample/sample_fixture.h" || fail "the header was not formatted"
grep -qx "export const name = 'sample';" "$tree/ui/src/sample.ts" || fail "the interface's source was not formatted"
cmp -s "$tree/build/generated.cpp" "$work/generated.cpp.before" || fail "a file outside src/ and tests/ was rewritten"
cmp -s "$tree/src/sample/untracked.cpp" "$work/untracked.cpp.before" || fail "a file git does not track was rewritten"

# Without the interface's tools the interface goes unchecked: the check says so and fails.
rm "$tree/ui/node_modules"
if out="$(bash "$tree/scripts/format.sh" --check 2>&1)"; then
  fail "the check passed without the interface's tools: $out"
fi
grep -q "the interface's sources are not checked" <<<"$out" || fail "the check did not say it left the interface: $out"
ln -s "$project/ui/node_modules" "$tree/ui/node_modules"

# Outside a git checkout every C++ file below src/ and tests/ is the project's (git is kept from finding the
# checkout the work folder may lie in).
rm -rf "$tree/.git"
if out="$(GIT_CEILING_DIRECTORIES="$work" bash "$tree/scripts/format.sh" --check 2>&1)"; then
  fail "outside git, the check passed a misformatted file below src/: $out"
fi
grep -q "src/sample/untracked.cpp:5:" <<<"$out" || fail "outside git, the check did not name the file below src/: $out"
if grep -q "generated.cpp" <<<"$out"; then fail "outside git, the check looked outside src/ and tests/: $out"; fi

# Files named one by one are checked alone (the interface's sources are left out then).
misformatted_cpp >"$work/named.cpp"
if out="$(bash "$tree/scripts/format.sh" --check "$work/named.cpp" 2>&1)"; then
  fail "the check passed a misformatted file named to it"
fi
grep -q "named.cpp:10:" <<<"$out" || fail "the check did not name the named file's line: $out"
if grep -q "untracked.cpp" <<<"$out"; then fail "the check of a named file looked at others: $out"; fi
echo "format check: refuses the project's misformatted lines by file:line (C++ in src/ and tests/, the interface's" \
  "sources), passes once the style is applied, leaves other files alone, fails when it cannot check the interface"
