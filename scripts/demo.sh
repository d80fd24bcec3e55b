#!/usr/bin/env bash
# Builds everything, runs agent-fast for a while against the reference endpoint on
# 127.0.0.1:18080 and shows what the endpoint received. Everything stays on loopback.
#
#   DEMO_SECONDS      how long the agent runs (default 90)
#   DEMO_SKIP_BUILD=1 use the binaries already built instead of running scripts/build.sh
#   DEMO_BUILD_DIR    where the binaries are (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${DEMO_SECONDS:-90}
build_dir=${DEMO_BUILD_DIR:-build}
port=18080
run=$root/run/demo
settings=$root/tools/endpoint/demo_settings.json

case $seconds in
  '' | *[!0-9]*) echo "demo: DEMO_SECONDS must be a whole number of seconds" >&2; exit 2 ;;
esac

if [ "${DEMO_SKIP_BUILD:-0}" != 1 ]; then
  BUILD_TARGETS="agent agent-fast agent-endpoint" ./scripts/build.sh
fi
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac
for binary in agent-fast agent-endpoint; do
  if [ ! -x "$build_dir/$binary" ]; then
    echo "demo: $build_dir/$binary is missing" >&2
    exit 1
  fi
done

# The run folder: the agent beside its configuration, the plugin list and the example plugins
# one level up.
rm -rf "$run"
mkdir -p "$run/bin" "$run/plugins"
cp "$build_dir/agent-fast" "$run/bin/"
cp config/conf.json config/conf_vyn.json config/conf_assistant.json config/logs_config.xml "$run/bin/"
cp config/plugins/* "$run/plugins/"

# Every address the agent will use must be on loopback (the metadata service included, which
# otherwise defaults to the link-local address).
if ! grep -q '"MetadataEndpoint"' "$run/bin/conf.json"; then
  echo "demo: conf.json has no MetadataEndpoint; refusing to run" >&2
  exit 1
fi
if grep -ho '"[a-z]*://[^"]*"' "$run/bin/"*.json "$run/plugins/conf.json" |
  grep -Ev '^"[a-z]+://(127\.[0-9.]+|localhost|\[::1\])(:[0-9]+)?(/[^"]*)?"$'; then
  echo "demo: the configuration above points outside loopback; refusing to run" >&2
  exit 1
fi

endpoint_pid=
agent_pid=
stop_pid() {  # pid, grace seconds
  local pid=$1 grace=$2 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < grace * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$agent_pid" 5
  stop_pid "$endpoint_pid" 5
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "demo: starting agent-endpoint on 127.0.0.1:$port"
"$build_dir/agent-endpoint" --bind 127.0.0.1 --port "$port" --settings "$settings" \
  --record "$run/endpoint-requests.jsonl" --verbose >"$run/endpoint.log" 2>&1 &
endpoint_pid=$!
for ((i = 0; i < 100; i++)); do
  grep -q 'listening on' "$run/endpoint.log" 2>/dev/null && break
  if ! kill -0 "$endpoint_pid" 2>/dev/null; then
    cat "$run/endpoint.log" >&2
    echo "demo: agent-endpoint did not start (is port $port taken?)" >&2
    endpoint_pid=
    exit 1
  fi
  sleep 0.1
done

echo "demo: running agent-fast from $run/bin for $seconds s"
(cd "$run/bin" && exec ./agent-fast) >"$run/agent-output.log" 2>&1 &
agent_pid=$!
agent_status=running
for ((i = 0; i < seconds; i++)); do
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    set +e
    wait "$agent_pid"
    agent_status="ended early with status $?"
    set -e
    agent_pid=
    break
  fi
  sleep 1
done

if [ -n "$agent_pid" ]; then
  # The agent answers SIGTERM (15) with its report, status "upgrading", and ends.
  stop_pid "$agent_pid" 15
  agent_pid=
  agent_status="stopped after $seconds s"
fi
sleep 0.5
stop_pid "$endpoint_pid" 5
endpoint_pid=

echo
echo "demo: agent $agent_status"
echo "demo: what the endpoint received"
"$build_dir/agent-endpoint" --summary "$run/endpoint-requests.jsonl"
echo
echo "demo: files in $run: endpoint-requests.jsonl (one JSON line per request), endpoint.log,"
echo "      agent-output.log and the agent's own logs in bin/logs/"
exit 0
