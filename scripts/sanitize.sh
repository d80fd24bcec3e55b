#!/usr/bin/env bash
# Builds the tests with sanitizers and runs every one of them (extra arguments go to cmake):
#
#   ./scripts/sanitize.sh address   AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer,
#                                   in build-asan/
#   ./scripts/sanitize.sh thread    ThreadSanitizer, in build-tsan/
#   ./scripts/sanitize.sh KIND --build-only   only the build (CI builds one while another runs)
#
# Every report fails the run, also one from a process whose exit status no test reads (an agent
# that a test started and killed): reports are written to <build>/sanitizer-reports/ and printed
# at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

kind=${1:-}
case $kind in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *)
    echo "usage: $0 address|thread [cmake arguments]" >&2
    exit 2
    ;;
esac
shift
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi

./scripts/install-deps.sh
# -O1 without debug information: the sanitizers need no more, and the build costs far less.
# Function names come from the symbol table.
cmake -S . -B "$dir" -G Ninja -DAGENT_SANITIZE="$kind" -DAGENT_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1 "$@"
cmake --build "$dir"
[ "$build_only" = 0 ] || exit 0

reports=$root/$dir/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
common="log_path=$reports/report:print_stacktrace=1"
export ASAN_OPTIONS="$common:detect_leaks=1:strict_init_order=1:check_initialization_order=1"
export LSAN_OPTIONS="$common"
export UBSAN_OPTIONS="$common:halt_on_error=1"
export TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$root/scripts/tsan_suppressions.txt"

# The demo that the dashboard test starts runs the sanitized agent (see scripts/demo.sh); so does
# the fault-injection suite, which passes the options above on to its agents.
export DEMO_SANITIZED=1
export AGENT_SANITIZER=$kind

status=0
ctest --test-dir "$dir" --output-on-failure -j2 || status=$?

shopt -s nullglob
found=("$reports"/report.*)
if [ ${#found[@]} -gt 0 ]; then
  for report in "${found[@]}"; do
    echo "=== $report"
    cat "$report"
  done
  echo "sanitize: ${#found[@]} sanitizer report(s) above" >&2
  exit 1
fi
exit "$status"
