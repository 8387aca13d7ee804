#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the test build, the same suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, a short run
# of each fuzz target, and the interface's own tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"
bash "$root/scripts/setup.sh"
# Warnings are errors in every build of the test command (the fuzz build reads this too).
export PATHWELL_WERROR=ON

stage() { printf '\n== %s ==\n' "$*"; }

stage "test build"
cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPATHWELL_TESTING=ON -DPATHWELL_WERROR=ON >/dev/null
cmake --build "$root/build/test" --parallel "$jobs"
(cd "$root/build/test" && ctest --output-on-failure --parallel "$jobs" --timeout 300)

stage "AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPATHWELL_TESTING=ON -DPATHWELL_WERROR=ON \
  -DPATHWELL_SANITIZE=address,undefined -DPATHWELL_BUILD_SHELL=OFF -DPATHWELL_BUILD_UI=OFF >/dev/null
cmake --build "$root/build/asan" --parallel "$jobs"
(cd "$root/build/asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --parallel "$jobs" --timeout 600 --label-exclude no-sanitizer)

stage "ThreadSanitizer (concurrency tests)"
cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPATHWELL_TESTING=ON -DPATHWELL_WERROR=ON \
  -DPATHWELL_SANITIZE=thread -DPATHWELL_BUILD_SHELL=OFF -DPATHWELL_BUILD_UI=OFF >/dev/null
cmake --build "$root/build/tsan" --parallel "$jobs" --target tessera_concurrency_tests
(cd "$root/build/tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure --parallel "$jobs" --timeout 300 --label-regex concurrency)

stage "fuzz targets (a few seconds each: they build, start and hold on their corpus)"
bash "$root/scripts/fuzz.sh" --seconds 5 --jobs "$jobs"

if [ -f "$root/ui/package.json" ]; then
  stage "interface"
  (cd "$root/ui" && npm test)
fi
