#!/usr/bin/env bash
# Sets everything up, builds, and runs agent-fast against the reference endpoint on loopback
# until Ctrl+C; the endpoint's dashboard shows what the agent sends. Everything stays on
# 127.0.0.1.
#
#   DEMO_SECONDS      stop after this many seconds (default: run until Ctrl+C)
#   DEMO_AGENT        agent-fast (default) or agent, the product with every duration at full length
#                     (its start delay alone is 30 s to 21 min)
#   DEMO_PORT         the endpoint's port (default 18080; 0 lets the system choose one)
#   DEMO_RUN_DIR      the run folder (default run/demo; emptied at start)
#   DEMO_SKIP_BUILD=1 use the binaries already built instead of running scripts/build.sh
#   DEMO_BUILD_DIR    where the binaries are (default build)
#   DEMO_SANITIZED=1  the binaries are a sanitizer build: the agent's fuse thresholds are raised
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${DEMO_SECONDS:-}
agent=${DEMO_AGENT:-agent-fast}
port=${DEMO_PORT:-18080}
run=${DEMO_RUN_DIR:-$root/run/demo}
build_dir=${DEMO_BUILD_DIR:-build}
settings=$root/tools/endpoint/demo_settings.json

fail() {
  echo "demo: $*" >&2
  exit 1
}
case $seconds in
  '' | *[!0-9]*) [ -z "$seconds" ] || fail "DEMO_SECONDS must be a whole number of seconds" ;;
esac
case $port in
  '' | *[!0-9]*) fail "DEMO_PORT must be a port number" ;;
esac
case $agent in
  agent | agent-fast) ;;
  *) fail "DEMO_AGENT must be agent or agent-fast" ;;
esac

if [ "${DEMO_SKIP_BUILD:-0}" != 1 ]; then
  BUILD_TARGETS="$agent agent-endpoint agent-check" ./scripts/build.sh
fi
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac
case $run in /*) ;; *) run=$root/$run ;; esac
for binary in "$agent" agent-endpoint agent-check; do
  [ -x "$build_dir/$binary" ] || fail "$build_dir/$binary is missing"
done

# The run folder: the agent beside its configuration, the plugin list and the example plugins
# one level up.
rm -rf "$run"
mkdir -p "$run/bin" "$run/plugins"
cp "$build_dir/$agent" "$run/bin/"
cp config/conf.json config/conf_vyn.json config/conf_assistant.json config/logs_config.xml "$run/bin/"
chmod 600 "$run/bin/conf.json"  # it holds the keys
cp -R config/plugins/. "$run/plugins/"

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
interrupted=
# Ctrl+C reaches only this script: both processes run in sessions of their own, so the agent
# can still send its stop report to a running endpoint while the demo winds down.
trap 'interrupted="Ctrl+C"' INT
trap 'interrupted=SIGTERM' TERM

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
wait_gone() {  # pid, seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    alive "$1" || return 0
    sleep 0.1
  done
  return 1
}
stop_endpoint() {
  alive "$endpoint_pid" || return 0
  kill -TERM "$endpoint_pid" 2>/dev/null || true
  wait_gone "$endpoint_pid" 10 || kill -KILL "$endpoint_pid" 2>/dev/null || true
  wait "$endpoint_pid" 2>/dev/null || true
  endpoint_pid=
}
stop_agent() {
  alive "$agent_pid" || return 0
  # "stop" reports the status "stopped" to the endpoint; SIGTSTP then ends the running agent
  # without a report of its own (SIGTERM would report "upgrading").
  (cd "$run/bin" && timeout 30 "./$agent" stop) >>"$run/agent-output.log" 2>&1 || true
  kill -TSTP "$agent_pid" 2>/dev/null || true
  if ! wait_gone "$agent_pid" 15; then
    # Signals wait until the agent's start delay is over; a stop within it ends the hard way.
    echo "demo: $agent did not end within 15 s of SIGTSTP; killing it"
    kill -KILL "$agent_pid" 2>/dev/null || true
  fi
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
}
cleanup() {
  stop_agent
  stop_endpoint
}
trap cleanup EXIT

# Created here, not by the background redirection, so the first look below never races it.
: >"$run/endpoint.log"
# The control API (and so the dashboard's task form, which runs commands as root here) answers
# only callers that present the token the endpoint writes into this file, readable by this user
# alone.
token_file=$run/control-token
setsid "$build_dir/agent-endpoint" --bind 127.0.0.1 --port "$port" --settings "$settings" \
  --record "$run/endpoint-requests.jsonl" --token-file "$token_file" --verbose >"$run/endpoint.log" 2>&1 </dev/null &
endpoint_pid=$!
listening=
for ((i = 0; i < 300; i++)); do
  listening=$(sed -n 's|^agent-endpoint listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$run/endpoint.log")
  [ -n "$listening" ] && break
  if ! alive "$endpoint_pid"; then
    cat "$run/endpoint.log" >&2
    fail "agent-endpoint did not start (is port $port taken?)"
  fi
  sleep 0.1
done
[ -n "$listening" ] || fail "agent-endpoint did not report its port"
port=$listening
token=$(cat "$token_file") || fail "cannot read the control token from $token_file"

# The example configuration names port 18080; point it at the port actually in use.
if [ "$port" != 18080 ]; then
  sed -i "s#//127\.0\.0\.1:18080#//127.0.0.1:$port#g" "$run/bin/"*.json
fi
# A sanitizer build of the agent costs several times the CPU and memory of the real one; its own
# fuse would end it for what the sanitizer costs, so the fuse's thresholds are raised.
if [ "${DEMO_SANITIZED:-0}" = 1 ]; then
  sed -i -E -e 's#("cpu_(first|second)_pct_threshold": *)[0-9.]+#\1400#' \
    -e 's#("memory_(first|second)_threshold": *)[0-9]+#\18589934592#' "$run/bin/conf.json"
fi
# Every address the agent will use must be on loopback (the metadata service included, which
# otherwise defaults to the link-local address).
grep -q '"MetadataEndpoint"' "$run/bin/conf.json" || fail "conf.json has no MetadataEndpoint; refusing to run"
if grep -rhoE '"[a-z]+://[^"]*"' "$run/bin/"*.json "$run/plugins" |
  grep -Ev '^"[a-z]+://(127\.[0-9.]+|localhost|\[::1\])(:[0-9]+)?(/[^"]*)?"$'; then
  fail "the configuration above points outside loopback; refusing to run"
fi

# The operator's check of the run folder (loopback endpoints allowed: this is a demo set-up). It
# reads the metadata and sends each endpoint one signed GET; it changes nothing.
echo "demo: agent-check --allow-loopback $run/bin"
"$build_dir/agent-check" --allow-loopback "$run/bin" | tee "$run/agent-check.log" ||
  echo "demo: agent-check found a failure (above); the demo goes on"

(cd "$run/bin" && exec setsid "./$agent") >"$run/agent-output.log" 2>&1 </dev/null &
agent_pid=$!

echo "demo: dashboard   http://127.0.0.1:$port/?token=$token"
echo "demo: control     the token is in $token_file (only $(id -un) can read it); scripts send it"
echo "                  as the header X-Control-Token to http://127.0.0.1:$port/_control/..."
echo "demo: logs        $run/endpoint.log (one line per request), $run/agent-output.log,"
echo "                  $run/bin/logs/ (the agent's own logs), $run/endpoint-requests.jsonl"
echo "demo: processes   agent-endpoint pid $endpoint_pid, $agent pid $agent_pid"
if [ "$agent" = agent ]; then
  echo "demo: the agent waits 30 s to 21 min before it starts its work"
fi
if [ -n "$seconds" ]; then
  echo "demo: running for $seconds s"
else
  echo "demo: running until Ctrl+C"
fi

outcome=
started=$SECONDS
while [ -z "$interrupted" ]; do
  if [ -n "$seconds" ] && ((SECONDS - started >= seconds)); then
    outcome="stopped after $seconds s"
    break
  fi
  if ! alive "$agent_pid"; then
    set +e
    wait "$agent_pid"
    outcome="$agent ended by itself with status $?"
    set -e
    agent_pid=
    break
  fi
  if ! alive "$endpoint_pid"; then
    outcome="agent-endpoint ended by itself"
    break
  fi
  sleep 1 || true
done

[ -n "$outcome" ] || outcome="stopped by $interrupted"
echo
echo "demo: $outcome; stopping"
stop_agent
stop_endpoint
echo "demo: what the endpoint received"
"$build_dir/agent-endpoint" --summary "$run/endpoint-requests.jsonl"
echo
echo "demo: everything is in $run"
