#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the format check, the test build, clang-tidy's
# bugprone and performance checks on src/ (.clang-tidy), the same suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, a short run
# of each fuzz target, and the interface's own tests.
#
# Every stage runs, whatever became of the ones before it: a stage whose build or tests fail is red, and
# the next one still runs. The end is a summary of each stage (green or red, and its minutes); the script
# exits non-zero when any stage is red. Only a failed installation stops it at once (nothing can run then).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
bash "$root/scripts/setup.sh" || { echo "installing the packages failed: no stage can run" >&2; exit 1; }
# Warnings are errors in every build of the test command (the fuzz build reads this too).
export PATHWELL_WERROR=ON

names=()
results=()
seconds=()

summary() {
  printf '\n== summary ==\n'
  local i
  for i in "${!names[@]}"; do
    printf '%-50s %-5s %6s min\n' "${names[$i]}" "${results[$i]}" \
      "$(awk -v s="${seconds[$i]}" 'BEGIN { printf "%.1f", s / 60 }')"
  done
}
trap 'printf "\ninterrupted\n"; summary; exit 130' INT TERM

# stage NAME FUNCTION: runs the function in a shell of its own that stops at its first failing command;
# the stage is green when the function got to its end.
stage() {
  local name="$1" started=$SECONDS status
  printf '\n== %s ==\n' "$name"
  (set -e; "$2")
  status=$?
  names+=("$name")
  seconds+=($((SECONDS - started)))
  if [ "$status" -eq 0 ]; then results+=(green); else results+=(red); fi
  printf -- '-- %s: %s\n' "$name" "${results[-1]}"
}

format_check() {
  bash "$root/scripts/format.sh" --check
}

test_build() {
  cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPATHWELL_TESTING=ON \
    -DPATHWELL_WERROR=ON >/dev/null
  cmake --build "$root/build/test" --parallel "$jobs"
  cd "$root/build/test"
  ctest --output-on-failure --parallel "$jobs" --timeout 300
}

static_checks() {
  # The test build's compile commands; a finding is an error (.clang-tidy).
  run-clang-tidy -p "$root/build/test" -j "$jobs" -quiet "$root/src/" >"$root/build/test/clang-tidy.log" 2>&1 || {
    grep -E 'warning:|error:' "$root/build/test/clang-tidy.log" >&2 || tail -20 "$root/build/test/clang-tidy.log" >&2
    return 1
  }
}

sanitizers() {
  cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPATHWELL_TESTING=ON -DPATHWELL_WERROR=ON \
    -DPATHWELL_SANITIZE=address,undefined -DPATHWELL_BUILD_SHELL=OFF -DPATHWELL_BUILD_UI=OFF >/dev/null
  cmake --build "$root/build/asan" --parallel "$jobs"
  cd "$root/build/asan"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure --parallel "$jobs" --timeout 600 --label-exclude no-sanitizer
}

thread_sanitizer() {
  cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPATHWELL_TESTING=ON -DPATHWELL_WERROR=ON \
    -DPATHWELL_SANITIZE=thread -DPATHWELL_BUILD_SHELL=OFF -DPATHWELL_BUILD_UI=OFF >/dev/null
  cmake --build "$root/build/tsan" --parallel "$jobs" --target tessera_concurrency_tests
  cd "$root/build/tsan"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --output-on-failure --parallel "$jobs" --timeout 300 --label-regex concurrency
}

fuzz() {
  bash "$root/scripts/fuzz.sh" --seconds 5 --jobs "$jobs"
}

interface() {
  cd "$root/ui"
  npm test
}

# Seconds: every C++ file and the interface's sources in the project's one style (scripts/format.sh).
stage "format check" format_check
stage "test build" test_build
stage "static checks (clang-tidy)" static_checks
stage "AddressSanitizer and UndefinedBehaviorSanitizer" sanitizers
stage "ThreadSanitizer (concurrency tests)" thread_sanitizer
# A few seconds each: the targets build, start and hold on their corpus.
stage "fuzz targets" fuzz
if [ -f "$root/ui/package.json" ]; then
  stage "interface" interface
fi

summary
for result in "${results[@]}"; do
  [ "$result" = green ] || exit 1
done
