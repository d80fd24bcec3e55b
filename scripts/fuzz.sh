#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 19 into build-fuzz/ and runs them.
#
#   ./scripts/fuzz.sh                   every target for FUZZ_SECONDS (default 20) in turn
#   ./scripts/fuzz.sh cron 600          one target for 600 s
#   FUZZ_JOBS=2 ./scripts/fuzz.sh       two targets at a time
#   ./scripts/fuzz.sh --build-only      only build every target
#
# Each run starts from the committed corpus (fuzz/corpus/<target>/, only read) and keeps what
# it finds new in build-fuzz/corpus/<target>/, so a later run goes on from there. A finding is
# saved in build-fuzz/findings/<target>/ and fails the run; replay it with
# build-fuzz/fuzz/fuzz_<target> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-1}
targets=(config_files logs_config heartbeat_answer metadata plugin_output task_answers cron state_files)
# The longest input each target is given. Documents get 256 KiB, the largest plugin output the
# agent reads and far beyond the 10,000 nesting levels every reader must refuse safely.
declare -A max_len=(
  [config_files]=262144 [logs_config]=262144 [heartbeat_answer]=262144 [metadata]=262144
  [plugin_output]=262144 [task_answers]=262144 [state_files]=262144
  [cron]=4096
)
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
elif [ $# -ge 1 ]; then
  targets=("$1")
  seconds=${2:-$seconds}
fi

./scripts/install-deps.sh fuzz
build=$root/build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DAGENT_FUZZ=ON \
  -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only"
cmake --build "$build" --target "${targets[@]/#/fuzz_}"
[ "$build_only" = 0 ] || exit 0

run_one() {  # target
  local target=$1 corpus=$build/corpus/$1 findings=$build/findings/$1
  mkdir -p "$corpus" "$findings"
  # -timeout: an input that takes a second is a finding too (a stalled parser stalls the agent).
  if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$target]}" \
    -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" "$root/fuzz/corpus/$target" \
    >"$build/fuzz_$target.log" 2>&1; then
    echo "fuzz: $target: $(grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$build/fuzz_$target.log" |
      tr '\n' ' ')$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$build/fuzz_$target.log" | tail -1)"
  else
    tail -n 60 "$build/fuzz_$target.log"
    echo "fuzz: $target FAILED; the input is in $findings/" >&2
    return 1
  fi
}

failed=0
running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
