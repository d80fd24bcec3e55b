#!/usr/bin/env bash
# A long run of the demo's agent-fast under ordinary load: cron tasks every few seconds, a
# one-off shell task now and then and one 160 MiB package download, while whatever else runs on
# the machine (a parallel build) keeps it busy. Samples the agent's CPU over each minute, as its
# fuse judges it, and its resident memory; at the end prints the figures and fails if the agent
# ended. Everything stays on 127.0.0.1 (scripts/demo.sh sets it up and refuses anything else).
#
#   SOAK_SECONDS      how long the agent must stay up (default 3600)
#   SOAK_MODE         hold (default): the run above;
#                     exceed: the fuse's first-stage CPU threshold is lowered to 1 % and a cron task
#                     makes the agent read 20 MB of output every 2 s, so its real load is above
#                     the threshold; passes when the agent ends as the fuse ends it (three
#                     first-stage findings, its warnings, a trip record line, status 255) within
#                     SOAK_SECONDS (default 300 in this mode)
#   SOAK_RUN_DIR      the run folder (default run/soak; emptied at start); the demo's output goes
#                     to SOAK_RUN_DIR.demo.log beside it
#   SOAK_PORT         the endpoint's port (default 0: the system chooses)
#   SOAK_SKIP_BUILD=1 use the binaries already built in SOAK_BUILD_DIR (default build)
#
#   bench/soak.sh                                   # the hour
#   SOAK_MODE=exceed bench/soak.sh                  # the fuse still ends it (~3 min)
#   SOAK_SECONDS=120 SOAK_SKIP_BUILD=1 bench/soak.sh  # a short trial
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=${SOAK_MODE:-hold}
case $mode in
  hold) seconds=${SOAK_SECONDS:-3600} ;;
  exceed) seconds=${SOAK_SECONDS:-300} ;;
  *) echo "soak: SOAK_MODE must be hold or exceed" >&2 && exit 2 ;;
esac
case $seconds in '' | *[!0-9]*) echo "soak: SOAK_SECONDS must be a whole number" >&2 && exit 2 ;; esac
build_dir=${SOAK_BUILD_DIR:-build}
run=${SOAK_RUN_DIR:-run/soak}
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac
case $run in /*) ;; *) run=$root/$run ;; esac
demo_log=$run.demo.log
package=$run.package  # outside the run folder, which the demo empties

fail() {
  echo "soak: $*" >&2
  exit 1
}

if [ "${SOAK_SKIP_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$build_dir" -G Ninja -DAGENT_WERROR=ON >/dev/null
  nice cmake --build "$build_dir" --target agent-fast agent-endpoint agent-check
fi

demo_pid=
cleanup() {
  # The demo stops the agent (with its stop report) and the endpoint on SIGTERM.
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  rm -f "$package"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$(dirname "$run")"
# The demo prints the dashboard address with the control token; the log keeps it out.
DEMO_SKIP_BUILD=1 DEMO_BUILD_DIR=$build_dir DEMO_RUN_DIR=$run DEMO_PORT=${SOAK_PORT:-0} DEMO_SECONDS=$seconds \
  ./scripts/demo.sh > >(sed -u 's/token=[^ ]*/token=(in control-token)/' >"$demo_log") 2>&1 &
demo_pid=$!

agent_pid=
port=
for ((i = 0; i < 600; i++)); do
  agent_pid=$(sed -n 's/^demo: processes .* agent-fast pid \([0-9]*\)$/\1/p' "$demo_log" 2>/dev/null)
  [ -n "$agent_pid" ] && break
  kill -0 "$demo_pid" 2>/dev/null || { cat "$demo_log" >&2; fail "the demo ended before the agent started"; }
  sleep 0.1
done
[ -n "$agent_pid" ] || fail "the demo did not start the agent within 60 s"
port=$(sed -n 's|^agent-endpoint listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$run/endpoint.log")
token=$(cat "$run/control-token")
logs=$run/bin/logs
started=$SECONDS
echo "soak: $(date -u '+%F %T') UTC, mode $mode, $seconds s, agent-fast pid $agent_pid, endpoint 127.0.0.1:$port"
echo "soak: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

control() {  # method, path, body
  curl -sS --fail-with-body -X "$1" -H "X-Control-Token: $token" -H 'Content-Type: application/json' \
    --data-binary "$3" "http://127.0.0.1:$port/_control/$2" >/dev/null
}
shell_task() {  # command, cron ("" for once)
  control POST shell-task "$(jq -cn --arg c "$1" --arg cron "$2" '{command: $c, work_path: "/tmp", timeout: 60, cron: $cron}')"
}

if [ "$mode" = exceed ]; then
  # The thresholds are read at every check and the configuration is reloaded while the agent
  # runs: from the next check on, 1 % of one CPU is a first-stage finding.
  sed -i -E 's#("cpu_first_pct_threshold": *)[0-9.]+#\11#' "$run/bin/conf.json"
  shell_task 'head -c 20000000 /dev/zero | tr "\0" x' '*/2 * * * * *'
else
  shell_task 'uptime; cat /proc/loadavg' '*/3 * * * * *'
  shell_task 'ps -eo pid,pcpu,rss,comm --sort=-pcpu | head -n 20' '*/5 * * * * *'
fi

clk_tck=$(getconf CLK_TCK)
cpu_ticks() {  # utime + stime of the agent, or nothing once it is gone
  local stat
  stat=$(cat "/proc/$agent_pid/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  # shellcheck disable=SC2086 # fields on purpose
  set -- $stat
  echo $((${12} + ${13}))
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$agent_pid/status" 2>/dev/null || true; }

offered=
downloaded=
next_once=30
minute_ticks=$(cpu_ticks)
minute_start=$SECONDS
minutes=()
max_rss=0
# Until the demo ends: it stops the agent after SOAK_SECONDS, or saw it end by itself.
while kill -0 "$demo_pid" 2>/dev/null && kill -0 "$agent_pid" 2>/dev/null; do
  sleep 5
  elapsed=$((SECONDS - started))
  rss=$(rss_kib)
  rss=${rss:-0}
  if ((rss > max_rss)); then max_rss=$rss; fi
  if [ "$mode" = hold ]; then
    if ((elapsed >= next_once)); then
      shell_task 'df -h /; free -m; ls -la /tmp | wc -l' '' || echo "soak: ${elapsed} s: a task was not queued"
      next_once=$((next_once + 60))
    fi
    # The package: once, a minute in, while the cron tasks run; withdrawn once it has arrived.
    # The agent only downloads and checks what it is offered, so random bytes make a harmless one.
    if [ -z "$offered" ] && ((elapsed >= 60)); then
      head -c 160M /dev/urandom >"$package"
      md5=$(md5sum "$package" | cut -d' ' -f1)
      name=agent-soak-9.9.9.tar.gz
      control POST settings "$(jq -c --arg url "http://127.0.0.1:$port/packages/$name" --arg md5 "$md5" \
        --arg name "$name" --arg file "$package" \
        '.agent_status += {version: "9.9.9", download_url: $url, md5: $md5} | .packages = {($name): $file}
         | .tasks = []' tools/endpoint/demo_settings.json)"
      offered=$elapsed
      echo "soak: ${elapsed} s: offered a 160 MiB package (version 9.9.9, md5 $md5)"
    fi
    if [ -n "$offered" ] && [ -z "$downloaded" ] && grep -qs 'Download new package success' "$logs"/vyn*.log; then
      control POST settings "$(jq -c '.tasks = []' tools/endpoint/demo_settings.json)"
      downloaded=$elapsed
      echo "soak: ${elapsed} s: the package arrived ($(stat -c %s "$run/bin/.tmp/$name") bytes); offer withdrawn"
    fi
  fi
  if ((SECONDS - minute_start >= 60)); then
    ticks=$(cpu_ticks)
    [ -n "$ticks" ] || break
    pct=$(awk -v d=$((ticks - minute_ticks)) -v hz="$clk_tck" -v s=$((SECONDS - minute_start)) \
      'BEGIN { printf "%.2f", d / hz / s * 100 }')
    minutes+=("$pct")
    echo "soak: minute ${#minutes[@]}: CPU ${pct} %, RSS $((rss / 1024)) MiB, load $(cut -d' ' -f1 /proc/loadavg)"
    minute_ticks=$ticks
    minute_start=$SECONDS
  fi
done

duration=$((SECONDS - started))
# The demo stops the agent once its time is up, or notices that it ended, and prints what the
# endpoint received.
wait "$demo_pid" || true
demo_pid=
outcome=$(sed -n 's/^demo: \(.*\); stopping$/\1/p' "$demo_log")
running=no
[ "$outcome" != "stopped after $seconds s" ] || running=yes
# The logs rotate at 10 MiB and keep five files, several hours of this run.
grep -hE 'fuse|Trip' "$logs"/vyn*.log >"$run/fuse.log" || true
tasks_run=$(cat "$logs"/assistant*.log | grep -c 'action is: ACTION_RUN,' || true)
tasks_ok=$(cat "$logs"/assistant*.log | grep -c 'action is: ACTION_RETURN_ZERO,' || true)

echo
echo "soak: mode $mode, $duration s of $seconds; agent running to the end: $running ($outcome)"
if ((${#minutes[@]} > 0)); then
  printf '%s\n' "${minutes[@]}" | awk '{ s += $1; if ($1 > m) m = $1 } END {
    printf "soak: agent CPU per minute: max %.2f %%, mean %.2f %% over %d minutes\n", m, s / NR, NR }'
fi
echo "soak: max RSS $((max_rss / 1024)) MiB ($max_rss KiB)"
threshold=$(sed -n 's/.*"cpu_first_pct_threshold": *\([0-9.]*\).*/\1/p' "$run/bin/conf.json")
echo "soak: fuse: first-stage CPU threshold $threshold %; $(grep -c 'The fuse is ok' "$run/fuse.log" || true) checks ok," \
  "$(grep -c 'Trip(' "$run/fuse.log" || true) trip lines, max CPU it measured" \
  "$(sed -n 's/.*The fuse is ok, cpu percent: \([0-9.]*\).*/\1/p' "$run/fuse.log" | sort -g | tail -n 1) %"
echo "soak: shell task runs: $tasks_run, $tasks_ok of them exited 0"
[ -z "$offered" ] || echo "soak: package offered at $offered s, arrived at ${downloaded:-never} s"

if [ "$mode" = hold ]; then
  [ "$running" = yes ] || fail "the agent ended: $outcome"
  [ -z "$offered" ] || [ -n "$downloaded" ] || fail "the package did not arrive"
  echo "soak: passed"
else
  grep -E 'Trip|exit' "$run/fuse.log" | sed 's/^/  /'
  echo "  record: $(cat "$run/bin/vynAgentCircuitBreaker" 2>/dev/null)"
  [ "$running" = no ] || fail "the agent was still running after $seconds s"
  [ "$(grep -c 'Trip(1st) occurs' "$run/fuse.log")" = 3 ] || fail "not three first-stage findings"
  grep -q 'Trip(1st) has occurred for 3 times, prepare for exit' "$run/fuse.log" || fail "no third first-stage finding"
  grep -q 'Agent will exit due to fuse protection' "$run/fuse.log" || fail "no exit warning"
  grep -qE "^\{\"time\":\"[^\"]+\",\"pid\":$agent_pid,\"cpu_percent\":[0-9.e+-]+,\"memory\":[0-9]+,\"trip_type\":0\}$" \
    "$run/bin/vynAgentCircuitBreaker" || fail "no first-stage trip record of pid $agent_pid"
  [[ $outcome == *"with status 255" ]] || fail "the agent did not end with status 255: $outcome"
  echo "soak: passed (ended by its fuse after $duration s)"
fi
