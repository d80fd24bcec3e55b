#!/usr/bin/env bash
# What the agent costs its host, side by side with the agents operators already run, in one run
# on one machine: agent-fast (1 collection a second, with its heartbeats, assistant heartbeats,
# pulls and posts; also in detail mode and with two plugins) against agent-endpoint, collectd
# with write_http posting JSON to a loopback sink, and prometheus-node-exporter scraped once a
# second. Everything runs inside a network namespace that has nothing but loopback.
# The row "connection floor" is bench_connection_floor making, at agent-fast's own request rate
# (counted at its endpoint during the warm-up), as many loopback exchanges, each on a connection
# of its own, and nothing else: what the connections alone cost a client, so the table shows
# what the agent spends beyond them.
#
# Run by hand as root (never by the test command):   bench/footprint.sh
#
#   FOOTPRINT_WARMUP=120     seconds before the first window
#   FOOTPRINT_WINDOW=300     seconds per window
#   FOOTPRINT_WINDOWS=2      number of windows
#   FOOTPRINT_BUILD_DIR=build   where agent-fast and agent-endpoint are (built unless
#                            FOOTPRINT_SKIP_BUILD=1)
#   FOOTPRINT_BASELINE=path  another agent-fast binary (an older build) to run beside as a row
#   FOOTPRINT_FLOOR_RATE=n   exchanges a minute of the connection floor (default: agent-fast's
#                            rate over the second half of the warm-up)
#   FOOTPRINT_DIR=dir        the run folder (default run/footprint; emptied at start)
#
# Columns: resident memory (VmRSS) median and peak over the windows, sampled every second; CPU
# time of the process itself (utime + stime, children excluded) per 60 collections in each
# window; thread count median and peak. A collection is one metric tick of an agent (one a
# second, six a second in detail mode), one collectd interval, one node_exporter scrape.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

warmup=${FOOTPRINT_WARMUP:-120}
window=${FOOTPRINT_WINDOW:-300}
windows=${FOOTPRINT_WINDOWS:-2}
build_dir=${FOOTPRINT_BUILD_DIR:-build}
run=${FOOTPRINT_DIR:-$root/run/footprint}
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac
case $run in /*) ;; *) run=$root/$run ;; esac

fail() {
  echo "footprint: $*" >&2
  exit 1
}

if [ "${FOOTPRINT_IN_NAMESPACE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || fail "run as root: the peers are installed with apt and the run needs a network namespace"
  for v in "$warmup" "$window" "$windows" "${FOOTPRINT_FLOOR_RATE:-1}"; do
    case $v in '' | *[!0-9]*) fail "FOOTPRINT_WARMUP, FOOTPRINT_WINDOW, FOOTPRINT_WINDOWS and FOOTPRINT_FLOOR_RATE are whole numbers" ;; esac
  done
  [ "$warmup" -ge 20 ] || fail "FOOTPRINT_WARMUP is at least 20 (agent-fast's request rate is counted in it)"
  # The peers, from Debian (their services are kept from starting on install).
  ./scripts/install-deps.sh bench
  if [ "${FOOTPRINT_SKIP_BUILD:-0}" != 1 ]; then
    BUILD_TARGETS="agent-fast agent-endpoint bench_connection_floor" ./scripts/build.sh
  fi
  for binary in agent-fast agent-endpoint bench_connection_floor; do
    [ -x "$build_dir/$binary" ] || fail "$build_dir/$binary is missing"
  done
  rm -rf "$run"
  mkdir -p "$run"
  echo "footprint: warm-up ${warmup} s, then ${windows} windows of ${window} s; run folder $run"
  export FOOTPRINT_IN_NAMESPACE=1 FOOTPRINT_WARMUP=$warmup FOOTPRINT_WINDOW=$window FOOTPRINT_WINDOWS=$windows \
    FOOTPRINT_BUILD_DIR=$build_dir FOOTPRINT_DIR=$run
  # A new network namespace holds only a loopback interface: nothing here can reach further.
  exec unshare --net -- "$0"
fi

# ---- inside the namespace ----
ip link set lo up
if ip -o addr show | grep -v ' lo ' | grep -q .; then fail "the namespace has more than loopback"; fi

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 1
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

settings=$run/endpoint_settings.json
cat >"$settings" <<'EOF'
{
  "identity": {"uuid": "footprint-0001", "project_id": "footprint-project", "app_task": "", "resource_spec_code": "s3.small.1"},
  "credentials": [{"access": "footprint-access", "secret": "footprint-secret"}],
  "temporary_credentials": {"access": "footprint-temp-access", "secret": "footprint-temp-secret",
                            "securitytoken": "footprint-temp-token", "lifetime_seconds": 3600},
  "agent_status": {"version": "1.2.2", "download_url": "", "md5": "",
                   "vyn_config": {"enable": true, "enable_processes": "[]", "specified_procs": []}},
  "assist_switch": true,
  "tasks": [],
  "misbehaviour": {},
  "max_clock_skew_seconds": 900
}
EOF

wait_port() {  # port: waits until something listens on 127.0.0.1:port
  local i
  for ((i = 0; i < 300; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  fail "nothing listens on 127.0.0.1:$1"
}

# name binary port detail plugins [endpoint options]: an agent-fast run folder with its own endpoint.
labels=()
measured=()
rates=()
start_agent() {
  local name=$1 binary=$2 port=$3 detail=$4 plugins=$5
  shift 5
  local dir=$run/$name
  mkdir -p "$dir/bin" "$dir/plugins"
  cp "$binary" "$dir/bin/agent-fast"
  cp "$root/config/logs_config.xml" "$dir/bin/"
  sed -e "s#127\.0\.0\.1:18080#127.0.0.1:$port#g" -e "s#\"DetailMonitorEnable\": false#\"DetailMonitorEnable\": $detail#" \
    -e 's#"InstanceId": "[^"]*"#"InstanceId": "footprint-0001"#' -e 's#"ProjectId": "[^"]*"#"ProjectId": "footprint-project"#' \
    -e 's#"AccessKey": "[^"]*"#"AccessKey": "footprint-access"#' -e 's#"SecretKey": "[^"]*"#"SecretKey": "footprint-secret"#' \
    "$root/config/conf.json" >"$dir/bin/conf.json"
  sed -e "s#127\.0\.0\.1:18080#127.0.0.1:$port#g" -e "s#\"EnablePlugin\": true#\"EnablePlugin\": $plugins#" \
    "$root/config/conf_vyn.json" >"$dir/bin/conf_vyn.json"
  sed -e "s#127\.0\.0\.1:18080#127.0.0.1:$port#g" "$root/config/conf_assistant.json" >"$dir/bin/conf_assistant.json"
  cp -R "$root/config/plugins/." "$dir/plugins/"
  if grep -rhoE '"[a-z]+://[^"]*"' "$dir/bin/"*.json | grep -Ev '^"[a-z]+://127\.0\.0\.1:[0-9]+"$'; then
    fail "$name: the configuration above points outside loopback"
  fi
  "$build_dir/agent-endpoint" --bind 127.0.0.1 --port "$port" --settings "$settings" --keep 20 "$@" \
    >"$dir/endpoint.log" 2>&1 </dev/null &
  pids+=($!)
  wait_port "$port"
  (cd "$dir/bin" && exec ./agent-fast) >"$dir/agent-output.log" 2>&1 </dev/null &
  pids+=($!)
  labels+=("$name")
  measured+=($!)
  if [ "$detail" = true ]; then rates+=(6); else rates+=(1); fi
}

# Its endpoint writes one line per request: the connection floor's rate is counted from them.
start_agent agent-fast "$build_dir/agent-fast" 18081 false false --verbose
start_agent "agent-fast detail" "$build_dir/agent-fast" 18082 true false
start_agent "agent-fast 2 plugins" "$build_dir/agent-fast" 18083 false true
if [ -n "${FOOTPRINT_BASELINE:-}" ]; then
  start_agent "baseline" "$FOOTPRINT_BASELINE" 18084 false false
fi

# collectd: Interval 1; cpu, memory, interface, df, load, processes; write_http posting JSON to
# a loopback sink that answers 200 to everything.
cat >"$run/sink.py" <<'EOF'
import http.server, sys
class Sink(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Sink).serve_forever()
EOF
python3 "$run/sink.py" 18090 >"$run/sink.log" 2>&1 </dev/null &
pids+=($!)
wait_port 18090
cat >"$run/collectd.conf" <<EOF
Hostname "footprint"
FQDNLookup false
Interval 1
BaseDir "$run/collectd"
PIDFile "$run/collectd.pid"
TypesDB "/usr/share/collectd/types.db"
LoadPlugin logfile
<Plugin logfile>
  LogLevel warning
  File "$run/collectd.log"
</Plugin>
LoadPlugin cpu
LoadPlugin memory
LoadPlugin interface
LoadPlugin df
LoadPlugin load
LoadPlugin processes
LoadPlugin write_http
<Plugin write_http>
  <Node "sink">
    URL "http://127.0.0.1:18090/collectd"
    Format "JSON"
  </Node>
</Plugin>
EOF
mkdir -p "$run/collectd"
/usr/sbin/collectd -f -C "$run/collectd.conf" >"$run/collectd-output.log" 2>&1 </dev/null &
pids+=($!)
labels+=("collectd + write_http")
measured+=($!)
rates+=(1)

/usr/bin/prometheus-node-exporter --web.listen-address=127.0.0.1:9100 >"$run/node_exporter.log" 2>&1 </dev/null &
pids+=($!)
labels+=("node_exporter")
measured+=($!)
rates+=(1)
wait_port 9100
(while sleep 1; do python3 -c 'import urllib.request; urllib.request.urlopen("http://127.0.0.1:9100/metrics").read()' 2>/dev/null || true; done) &
pids+=($!)

ticks=$(getconf CLK_TCK)
cpu_ms() {  # pid: utime + stime of the whole process (every thread, live or ended) in ms
  local fields
  # The name (field 2) may hold spaces: count from the end of its ")".
  read -r -a fields <<<"$(sed 's/^.*) //' "/proc/$1/stat")"
  echo $(((fields[11] + fields[12]) * 1000 / ticks))
}
status_field() {  # pid key
  awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null || echo 0
}

echo "footprint: running; warm-up ${warmup} s"
requests() { grep -c '^agent-endpoint: #' "$run/agent-fast/endpoint.log" || true; }
half=$((warmup / 2))
sleep $((warmup - half))
counted_from=$(requests)
counted_at=$SECONDS
sleep "$half"
floor_rate=${FOOTPRINT_FLOOR_RATE:-$((($(requests) - counted_from) * 60 / (SECONDS - counted_at)))}
[ "$floor_rate" -gt 0 ] || fail "agent-fast made no request during the warm-up (see $run/agent-fast)"
echo "footprint: agent-fast makes $floor_rate requests a minute; the connection floor makes as many"
# The floor's peer is an endpoint of its own, so its answers cost no measured process anything.
"$build_dir/agent-endpoint" --bind 127.0.0.1 --port 18089 --settings "$settings" --keep 1 \
  >"$run/floor-endpoint.log" 2>&1 </dev/null &
pids+=($!)
wait_port 18089
"$build_dir/bench_connection_floor" --port 18089 --per-minute "$floor_rate" >"$run/floor.log" 2>&1 </dev/null &
pids+=($!)
# Placed before the peers, which the ratio table expects as the last two rows.
k=$((${#labels[@]} - 2))
labels=("${labels[@]:0:k}" "connection floor" "${labels[@]:k}")
measured=("${measured[@]:0:k}" "$!" "${measured[@]:k}")
rates=("${rates[@]:0:k}" 1 "${rates[@]:k}")
sleep 5
n=${#measured[@]}
for i in $(seq 0 $((n - 1))); do
  kill -0 "${measured[$i]}" 2>/dev/null || fail "${labels[$i]} ended during the warm-up (see $run)"
done

samples=$run/samples.tsv  # window index label rss_kib threads
: >"$samples"
declare -A cpu_window
for w in $(seq 1 "$windows"); do
  declare -a before=()
  for i in $(seq 0 $((n - 1))); do before[$i]=$(cpu_ms "${measured[$i]}"); done
  started=$SECONDS
  while ((SECONDS - started < window)); do
    for i in $(seq 0 $((n - 1))); do
      printf '%s\t%s\t%s\t%s\n' "$w" "$i" "$(status_field "${measured[$i]}" VmRSS)" \
        "$(status_field "${measured[$i]}" Threads)" >>"$samples"
    done
    sleep 1
  done
  elapsed=$((SECONDS - started))
  for i in $(seq 0 $((n - 1))); do
    kill -0 "${measured[$i]}" 2>/dev/null || fail "${labels[$i]} ended during window $w (see $run)"
    after=$(cpu_ms "${measured[$i]}")
    # CPU per 60 collections = CPU in the window / (seconds * collections a second) * 60
    cpu_window[$i,$w]=$(awk -v d=$((after - before[i])) -v s="$elapsed" -v r="${rates[$i]}" 'BEGIN {printf "%.0f", d / (s * r) * 60}')
  done
  echo "footprint: window $w of $windows done"
done

load=$(cut -d' ' -f1-3 /proc/loadavg)
median_peak() {  # index column -> "median peak"
  awk -F'\t' -v i="$1" -v c="$2" '$2 == i && $c > 0 {print $c}' "$samples" | sort -n |
    awk '{v[NR] = $1} END {if (NR == 0) {print "0 0"; exit} m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.0f %d\n", m, v[NR]}'
}

{
  echo
  printf '| process | RSS median | RSS peak |'
  for w in $(seq 1 "$windows"); do printf ' CPU ms / 60 coll. (w%s) |' "$w"; done
  printf ' threads median (peak) |\n|---|---|---|'
  for w in $(seq 1 "$windows"); do printf -- '---|'; done
  printf -- '---|\n'
  declare -A rss_median cpu_median
  for i in $(seq 0 $((n - 1))); do
    read -r rss_m rss_p <<<"$(median_peak "$i" 3)"
    read -r thr_m thr_p <<<"$(median_peak "$i" 4)"
    rss_median[$i]=$rss_m
    printf '| %s | %.1f MiB | %.1f MiB |' "${labels[$i]}" "$(awk -v k="$rss_m" 'BEGIN {print k / 1024}')" \
      "$(awk -v k="$rss_p" 'BEGIN {print k / 1024}')"
    values=()
    for w in $(seq 1 "$windows"); do
      printf ' %s |' "${cpu_window[$i,$w]}"
      values+=("${cpu_window[$i,$w]}")
    done
    cpu_median[$i]=$(printf '%s\n' "${values[@]}" | sort -n | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m}')
    printf ' %s (%s) |\n' "$thr_m" "$thr_p"
  done
  echo
  # Ratios of every agent row to each peer (the peers are the last two rows).
  c=$((n - 2))
  e=$((n - 1))
  printf '| ratio | RSS / collectd | RSS / node_exporter | CPU / collectd | CPU / node_exporter |\n|---|---|---|---|---|\n'
  for i in $(seq 0 $((n - 4))); do
    awk -v l="${labels[$i]}" -v r="${rss_median[$i]}" -v rc="${rss_median[$c]}" -v re="${rss_median[$e]}" \
      -v p="${cpu_median[$i]}" -v pc="${cpu_median[$c]}" -v pe="${cpu_median[$e]}" \
      'BEGIN {printf "| %s | %.2f | %.2f | %.2f | %.2f |\n", l, r / rc, r / re, (pc ? p / pc : 0), (pe ? p / pe : 0)}'
  done
  # agent-fast is the first row, the floor the third from the end.
  f=$((n - 3))
  awk -v a="${cpu_median[0]}" -v f="${cpu_median[$f]}" -v pc="${cpu_median[$c]}" -v r="$floor_rate" \
    'BEGIN {printf "\nagent-fast beyond the connection floor (%s exchanges a minute): %d ms / 60 coll., %.2f of collectd\n", r, a - f, (pc ? (a - f) / pc : 0)}'
  echo
  echo "load average at the end: $load ($(nproc) cores); samples in $samples"
} | tee "$run/table.md"
