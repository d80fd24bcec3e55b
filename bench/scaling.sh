#!/usr/bin/env bash
# How the agent's cost grows with the host: bench_scaling (one collection tick and one top-CPU
# inventory cycle through the agent's own collectors on the real /proc, and their resident
# memory) on a host made larger, one dimension at a time:
#   processes    100, 1,000, 10,000 more (sleeping children of the bench)
#   mounts       10, 100, 1,000 more tmpfs mounts in a private mount namespace (unshare -m)
#   interfaces   10, 100, 1,000 links in a private network namespace (unshare -n): dummy links,
#                or veth pairs where the kernel has no dummy driver
#   cron tasks   10, 100, 1,000 cron schedulers as the assistant makes them, one per task
# Nothing outside the namespaces changes; every child ends with the script.
#
# Run by hand as root (never by the test command):   bench/scaling.sh
#
#   SCALING_BUILD_DIR=build   where bench_scaling is (built unless SCALING_SKIP_BUILD=1)
#   SCALING_TICKS=50          ticks averaged per row
#   SCALING_CYCLES=3          inventory cycles averaged per row
#
# Prints a Markdown table and the cost per added item, from the smallest to the largest size of
# each dimension (CPU figures are user + system time of the process, not wall time).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${SCALING_BUILD_DIR:-build}
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac
ticks=${SCALING_TICKS:-50}
cycles=${SCALING_CYCLES:-3}

fail() {
  echo "scaling: $*" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || fail "run as root: the mounts and interfaces are made in namespaces of their own"
if [ "${SCALING_SKIP_BUILD:-0}" != 1 ]; then
  BUILD_TARGETS="bench_scaling" ./scripts/build.sh >/dev/null
fi
bench=$build_dir/bench_scaling
[ -x "$bench" ] || fail "$bench is missing"

measure() {  # label [bench arguments]: one table row
  local label=$1
  shift
  local line
  line=$(nice "$bench" --ticks "$ticks" --cycles "$cycles" "$@")
  awk -v label="$label" '{
      for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      printf "| %s | %s | %s | %s | %s | %.3f | %.1f | %.2f | %.1f |\n", label, v["processes"], v["mounts"],
        v["interfaces"], v["cron"], v["tick_cpu_ms"], v["inventory_cpu_ms"], v["cron_idle_cpu_ms_per_10s"] / 10,
        v["hwm_kib"] / 1024
    }' <<<"$line"
}
# The namespaces' shells below call it too.
export -f measure
export bench ticks cycles

rows=$(mktemp)
mounts=$(mktemp -d /tmp/agent-scaling-mounts.XXXXXX)
trap 'rm -f "$rows"; rmdir "$mounts"' EXIT
{
  measure "as it is"
  # The bench's own sleeping children come on top of the host's; the table counts what /proc lists.
  for n in 100 1000 10000; do
    measure "$n processes" --processes "$n"
  done
  # The mount points live on a tmpfs of the namespace's own, so nothing is left behind.
  for n in 10 100 1000; do
    unshare -m -- bash -c '
      set -e
      mount --make-rprivate /
      mount -t tmpfs -o size=1m scaling "$2"
      for ((i = 0; i < $1; i++)); do mkdir "$2/$i"; mount -t tmpfs -o size=1m "scaling$i" "$2/$i"; done
      measure "$1 mounts"
    ' bash "$n" "$mounts"
  done
  for n in 10 100 1000; do
    unshare -n -- bash -c '
      set -e
      ip link set lo up
      if ip link add scaling-probe type dummy 2>/dev/null; then
        ip link del scaling-probe
        for ((i = 0; i < $1; i++)); do echo "link add scaling$i type dummy"; echo "link set scaling$i up"; done
      else
        for ((i = 0; i < $1; i += 2)); do
          echo "link add scaling$i type veth peer name scaling$((i + 1))"
          echo "link set scaling$i up"
          echo "link set scaling$((i + 1)) up"
        done
      fi | ip -batch -
      measure "$1 interfaces"
    ' bash "$n"
  done
  for n in 10 100 1000; do
    measure "$n cron tasks" --cron "$n"
  done
} >"$rows"

echo "| host | processes | mounts | interfaces | cron tasks | tick CPU ms | inventory cycle CPU ms | cron idle CPU ms/s | peak RSS MiB |"
echo "|---|---|---|---|---|---|---|---|---|"
cat "$rows"
echo
# Per added item: the growth from the smallest to the largest row of each dimension, over the
# items added between them (column 2 to 5 count the items as the bench saw them).
echo "| per added item | tick CPU us | inventory cycle CPU us | cron idle CPU us/s | peak RSS KiB |"
echo "|---|---|---|---|---|"
awk -F' *[|] *' '
  function per(name, col, first, last,   d) {
    d = v[last, col] - v[first, col]
    if (d <= 0) d = 1
    printf "| %s | %.2f | %.1f | %.2f | %.1f |\n", name, (v[last, 7] - v[first, 7]) * 1000 / d,
      (v[last, 8] - v[first, 8]) * 1000 / d, (v[last, 9] - v[first, 9]) * 1000 / d, (v[last, 10] - v[first, 10]) * 1024 / d
  }
  { label[NR] = $2; for (c = 3; c <= 10; c++) v[NR, c] = $c }
  END {
    per("process", 3, 2, 4); per("mount", 4, 5, 7); per("interface", 5, 8, 10); per("cron task", 6, 11, 13)
  }' "$rows"
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores); $ticks ticks and $cycles inventory cycles a row"
