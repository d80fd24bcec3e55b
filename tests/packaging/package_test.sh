#!/usr/bin/env bash
# The Debian package of the agent: lintian reports nothing but the overrides the package states;
# its files, links and conffiles; a configuration that names no endpoint a local user could serve;
# an agent started from that configuration logs what is missing and sends nothing but the
# metadata reads; agent-check on it says what to set; an edited /etc/agent/conf.json is kept
# across an upgrade and a remove, and purge leaves nothing; systemd-analyze accepts the unit.
# Everything is installed below a dpkg root of its own (whose database lists the packages of this
# machine, so the dependencies are checked for real); the machine's own /etc, /opt and systemd
# folders are never touched. Nothing reaches beyond loopback: the metadata service is a recorder
# on 127.0.0.1.
#
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
wait_for() {  # seconds description command...
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || fail "timed out waiting for $what"
    sleep 0.2
  done
}

deb=$(PACKAGE_SKIP_BUILD=1 PACKAGE_BUILD_DIR="$build_dir" PACKAGE_OUT_DIR="$work" "$source_dir/scripts/package.sh")
dbgsym=$work/$(basename "$deb" | sed 's/^agent_/agent-dbgsym_/')
[ -f "$dbgsym" ] || fail "no debug symbols package beside $deb"

# Debian's checker: no error, and no warning the package does not override with its reason.
lintian_out=$(lintian --fail-on error,warning --no-tag-display-limit "$deb" "$dbgsym" 2>&1) ||
  fail "lintian:"$'\n'"$lintian_out"
if grep -E '^[EW]: ' <<<"$lintian_out"; then fail "lintian reports the lines above"; fi

config_files="/etc/agent/conf.json
/etc/agent/conf_assistant.json
/etc/agent/conf_vyn.json
/etc/agent/logs_config.xml
/etc/agent/plugins/conf.json"

[ "$(dpkg-deb -f "$deb" Package)" = agent ] || fail "package name"
[ "$(dpkg-deb -I "$deb" conffiles | sort)" = "$config_files" ] || fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"
contents=$(dpkg-deb -c "$deb" | awk '{print $1, $6, $7, $8}' | sed 's/ *$//')
for entry in "-rwxr-xr-x ./opt/agent/bin/agent" "-rwxr-xr-x ./opt/agent/bin/agent-check" \
  "-rw------- ./etc/agent/conf.json" "-rw-r--r-- ./etc/agent/plugins/conf.json" \
  "lrwxrwxrwx ./opt/agent/bin/conf.json -> /etc/agent/conf.json" \
  "lrwxrwxrwx ./opt/agent/bin/logs_config.xml -> /etc/agent/logs_config.xml" \
  "lrwxrwxrwx ./opt/agent/plugins/conf.json -> /etc/agent/plugins/conf.json" \
  "lrwxrwxrwx ./usr/bin/agent-check -> /opt/agent/bin/agent-check" \
  "-rw-r--r-- ./lib/systemd/system/agent.service" "-rw-r--r-- ./usr/share/doc/agent/copyright"; do
  grep -qxF -- "$entry" <<<"$contents" || fail "the package lacks $entry:"$'\n'"$contents"
done

# The configuration it ships names no endpoint at all; the metadata service stays the link-local
# default, which no local user can serve.
dpkg-deb -x "$deb" "$work/extracted"
for f in "$work/extracted/etc/agent/"*.json "$work/extracted/etc/agent/plugins/conf.json"; do
  if grep -n '://' "$f"; then fail "$f names an address"; fi
done
grep -q '"Endpoint": ""' "$work/extracted/etc/agent/conf_vyn.json" || fail "conf_vyn.json sets an endpoint"
grep -q '"Endpoint": ""' "$work/extracted/etc/agent/conf_assistant.json" || fail "conf_assistant.json sets an endpoint"

# A loopback recorder in place of the metadata service: it answers the two documents and writes
# one line per request it gets, whatever its path.
cat >"$work/recorder.py" <<'PY'
import http.server, json, sys
log = open(sys.argv[1], 'a', buffering=1)
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        log.write(f'{self.command} {self.path}\n')
        if self.path == '/openstack/latest/meta_data.json':
            body = {'uuid': 'i-package-0001', 'project_id': 'p-package', 'meta': {'metering.resourcespeccode': 's3'}}
        elif self.path == '/openstack/latest/securitykey':
            body = {'credential': {'access': 'TA', 'secret': 'TS', 'securitytoken': 'TT',
                                   'expires_at': '2099-01-01T00:00:00.000000Z'}}
        else:
            self.send_response(404); self.end_headers(); return
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    do_GET = do_POST = do_PUT = do_HEAD = answer
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/recorder.py" "$work/requests.log" >"$work/recorder.port" &
pids+=($!)
wait_for 20 "the recorder" test -s "$work/recorder.port"
recorder="http://127.0.0.1:$(head -n1 "$work/recorder.port")"

# The package's configuration beside an agent, as the links of /opt/agent/bin make it (the fast
# build of the same program, whose start delay is seconds), the metadata service rewritten to the
# recorder. Started as `systemctl enable --now agent` would start it on an unedited install.
run=$work/run
mkdir -p "$run/bin" "$run/plugins"
cp "$work/extracted/etc/agent/"*.json "$work/extracted/etc/agent/logs_config.xml" "$run/bin/"
cp "$work/extracted/etc/agent/plugins/conf.json" "$run/plugins/"
sed -i "s#\"MetadataEndpoint\": \"\"#\"MetadataEndpoint\": \"$recorder\"#" "$run/bin/conf.json"
grep -q "\"MetadataEndpoint\": \"$recorder\"" "$run/bin/conf.json" || fail "MetadataEndpoint was not rewritten"
cp "$build_dir/agent-fast" "$run/bin/"
(cd "$run/bin" && exec ./agent-fast) >"$work/agent-output.log" 2>&1 </dev/null &
agent_pid=$!
pids+=("$agent_pid")
vyn_log=$run/bin/logs/vyn.log
assistant_log=$run/bin/logs/assistant.log
logged() { [ "$(grep -c "$2" "$1" 2>/dev/null)" -ge "$3" ]; }
# Several heartbeat periods of agent-fast: the monitoring configuration is read again at each.
wait_for 120 "the agent's warnings" logged "$vyn_log" 'Endpoint of conf_vyn.json is empty: no heartbeat' 4
wait_for 30 "the assistant's warning" logged "$assistant_log" 'The assistant endpoint is empty' 1
kill -0 "$agent_pid" 2>/dev/null || fail "the agent ended:"$'\n'"$(cat "$work/agent-output.log")"
kill -TSTP "$agent_pid"
wait "$agent_pid" || true
others=$(grep -v -E '^GET /openstack/latest/(meta_data\.json|securitykey)$' "$work/requests.log" || true)
[ -z "$others" ] || fail "the agent sent more than the metadata reads:"$'\n'"$others"
grep -q '^GET /openstack/latest/meta_data.json$' "$work/requests.log" || fail "the agent never read the metadata"

# agent-check of that folder: the missing endpoints are its findings, and it sends nothing but the
# metadata reads either.
: >"$work/requests.log"
set +e
check_out=$("$work/extracted/opt/agent/bin/agent-check" --allow-loopback "$run/bin" 2>&1)
check_status=$?
set -e
[ "$check_status" = 1 ] || fail "agent-check exited $check_status:"$'\n'"$check_out"
for line in 'FAIL  monitoring endpoint: not set' 'warn  assistant endpoint: not set' 'ok    conf.json: read by'; do
  grep -qF "$line" <<<"$check_out" || fail "agent-check does not say \"$line\":"$'\n'"$check_out"
done
others=$(grep -v -E '^GET /openstack/latest/(meta_data\.json|securitykey)$' "$work/requests.log" || true)
[ -z "$others" ] || fail "agent-check sent more than the metadata reads:"$'\n'"$others"

# A dpkg root whose database lists this machine's packages (without their files).
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
awk -v RS= -v ORS='\n\n' '!/(^|\n)Package: agent(-dbgsym)?\n/' /var/lib/dpkg/status >"$admin/status"
touch "$admin/available"
dpkg-query --admindir="$admin" -W -f='${binary:Package}\n' | while read -r p; do : >"$admin/info/$p.list"; done
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --log="$work/dpkg.log" "$@" >>"$work/dpkg.out" 2>&1 ||
    fail "dpkg $*:"$'\n'"$(cat "$work/dpkg.out")"
}
files_left() {  # every file and link below the root, outside dpkg's own folder
  (cd "$root" && find . \( -type f -o -type l \) ! -path './var/lib/dpkg/*' | sed 's|^\.||' | sort)
}

dpkg_root -i "$deb" "$dbgsym"
installed=$(files_left)
for f in /opt/agent/bin/agent /opt/agent/bin/agent-check /opt/agent/bin/conf.json /usr/bin/agent-check \
  /lib/systemd/system/agent.service $config_files; do
  grep -qxF "$f" <<<"$installed" || fail "$f was not installed"
done
[ "$(readlink "$root/opt/agent/bin/conf_vyn.json")" = /etc/agent/conf_vyn.json ] || fail "conf_vyn.json link"
grep -q '^/usr/lib/debug/\.build-id/.*\.debug$' <<<"$installed" || fail "no debug information installed"
if enabled=$(files_left | grep '^/etc/systemd/system/.*wants/'); then fail "the install enabled the service: $enabled"; fi

# systemd-analyze verify accepts the unit (warnings count as failures). It checks that the
# executables exist, so it reads a copy that points into the dpkg root.
unit=$root/lib/systemd/system/agent.service
mkdir "$work/unit"
sed "s|/opt/agent/|$root/opt/agent/|g" "$unit" >"$work/unit/agent.service"
verify=$(systemd-analyze verify --man=no "$work/unit/agent.service" 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"
for line in "ExecStart=/opt/agent/bin/agent" "Restart=on-failure" "KillSignal=SIGTSTP"; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done

# An upgrade keeps the edited conf.json (its mode too), and the links still lead to it.
sed -i 's#"RegionId": ""#"RegionId": "edited-region"#' "$root/etc/agent/conf.json"
edited=$(cat "$root/etc/agent/conf.json")
grep -q edited-region <<<"$edited" || fail "the edit did not take"
dpkg-deb -R "$deb" "$work/next"
sed -i 's/^Version: .*/&+1/' "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -Zgzip --build "$work/next" "$work/next.deb" >/dev/null
dpkg_root -i "$work/next.deb"
[ "$(cat "$root/etc/agent/conf.json")" = "$edited" ] || fail "the upgrade replaced the edited conf.json"
[ "$(stat -c %a "$root/etc/agent/conf.json")" = 600 ] || fail "conf.json mode after the upgrade"
[ "$(readlink "$root/opt/agent/bin/conf.json")" = /etc/agent/conf.json ] || fail "conf.json link after the upgrade"
cmp -s "$source_dir/packaging/etc/conf_assistant.json" "$root/etc/agent/conf_assistant.json" ||
  fail "conf_assistant.json"

# Remove keeps the configuration (the edit included) and the service's enablement state; purge
# removes both and leaves nothing.
SYSTEMD_OFFLINE=1 systemctl --root="$root" --quiet enable agent.service 2>/dev/null ||
  fail "systemctl --root enable"
[ -n "$(files_left | grep '^/etc/systemd/system/')" ] || fail "enabling made no link"
dpkg_root -r agent-dbgsym agent
left=$(files_left | grep -v -E '^/etc/systemd/system/|^/var/lib/systemd/' || true)
[ "$left" = "$config_files" ] || fail "remove left more than the configuration:"$'\n'"$(files_left)"
[ "$(cat "$root/etc/agent/conf.json")" = "$edited" ] || fail "remove changed the edited conf.json"
dpkg_root -P agent agent-dbgsym
[ -z "$(files_left)" ] || fail "purge left files:"$'\n'"$(files_left)"
[ ! -e "$root/opt/agent" ] || fail "purge left /opt/agent"
[ ! -e "$root/etc/agent" ] || fail "purge left /etc/agent"

echo "package test: passed ($(basename "$deb"), $(basename "$dbgsym"))"
