#!/usr/bin/env bash
# Builds the fuzz targets (clang's libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each for a while from its seed corpus, then reports each target's executions, coverage and findings.
#   scripts/fuzz.sh [--seconds N | --minutes N] [--jobs N] [target...]
# Defaults: 10 minutes per target, one target at a time, every target. The corpus each run grows is kept
# in build/fuzz/corpus/<target>; a crashing input lands in build/fuzz/findings/ and fails the script.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
seconds=600
jobs=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --minutes) seconds=$(( $2 * 60 )); shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  targets=(url toml tar zstd json records relay cookie sign_on update)
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPATHWELL_FUZZ=ON \
  -DPATHWELL_WERROR="${PATHWELL_WERROR:-OFF}" -DPATHWELL_BUILD_SHELL=OFF -DPATHWELL_BUILD_UI=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]/%/_fuzz}"

rm -rf "$build/seeds"
python3 "$root/tests/fuzz/seeds.py" "$root" "$build/seeds"
mkdir -p "$build/findings" "$build/logs"

run_one() {
  local t="$1"
  mkdir -p "$build/corpus/$t"
  # The scratch folders of the unpacking target stay inside the build folder.
  TMPDIR="$build" "$build/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$t-" "$build/corpus/$t" "$build/seeds/$t" \
    >"$build/logs/$t.log" 2>&1
}
export -f run_one
export build seconds

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' || status=1

printf '\n%-8s %8s %12s %8s %8s %8s  %s\n' target seconds executions cov ft corpus result
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  line=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov:' | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  corpus=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$line")
  finding=$(sed -n 's/.*Test unit written to \(.*\)/\1/p' "$log" | tail -1)
  printf '%-8s %8s %12s %8s %8s %8s  %s\n' "$t" "$seconds" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corpus:-?}" \
    "${finding:-ok}"
  [ -z "$finding" ] || status=1
done
exit "$status"
