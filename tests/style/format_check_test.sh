#!/usr/bin/env bash
# format_check_test.sh FORMAT_SCRIPT WORK_FOLDER
set -euo pipefail
format="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

# A file the way a person leaves it after a rename: the second line of a declaration is out of line, and
# the pointer sits on the name.
cat >"$work/sample.cpp" <<'CPP'
#include <string>

namespace sample {

int count_parts(const std::string& first_part_of_the_name, const std::string& second_part_of_the_name,
                   const std::string& third_part) {
  return static_cast<int>(first_part_of_the_name.size() + second_part_of_the_name.size() + third_part.size() + 1);
}

const char *name() { return "sample"; }

}  // namespace sample
CPP

if out="$(bash "$format" --check "$work/sample.cpp" 2>&1)"; then
  fail "the check passed a misformatted file"
fi
grep -q "sample.cpp:5:" <<<"$out" || fail "the check did not name the break before the misaligned line: $out"
grep -q "sample.cpp:10:" <<<"$out" || fail "the check did not name the pointer's place: $out"

bash "$format" "$work/sample.cpp"
bash "$format" --check "$work/sample.cpp" || fail "the check refused the file it formatted"
grep -q '^const char\* name()' "$work/sample.cpp" || fail "the pointer did not move to the type"
echo "format check: refuses a misformatted line by file:line, passes the formatted file"
