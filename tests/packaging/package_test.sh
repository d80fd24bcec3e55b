#!/usr/bin/env bash
# The Debian package of the agent: its files and conffiles, a changed configuration kept across an
# upgrade, a remove that leaves only the configuration, a purge that leaves nothing, and a service
# unit that systemd-analyze accepts. Everything is installed below a dpkg root of its own (whose
# database lists the packages of this machine, so the dependencies are checked for real); the
# machine's own /opt and systemd folders are never touched.
#
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

deb=$(PACKAGE_SKIP_BUILD=1 PACKAGE_BUILD_DIR="$build_dir" PACKAGE_OUT_DIR="$work" "$source_dir/scripts/package.sh")

config_files="/opt/agent/bin/conf.json
/opt/agent/bin/conf_assistant.json
/opt/agent/bin/conf_vyn.json
/opt/agent/bin/logs_config.xml
/opt/agent/plugins/conf.json"

[ "$(dpkg-deb -f "$deb" Package)" = agent ] || fail "package name"
[ "$(dpkg-deb -I "$deb" conffiles | sort)" = "$config_files" ] || fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"
contents=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
for entry in "-rwxr-xr-x ./opt/agent/bin/agent" "-rw------- ./opt/agent/bin/conf.json" \
  "-rw-r--r-- ./opt/agent/plugins/conf.json" "-rw-r--r-- ./lib/systemd/system/agent.service"; do
  grep -qxF -- "$entry" <<<"$contents" || fail "the package lacks $entry:"$'\n'"$contents"
done

# A dpkg root whose database lists this machine's packages (without their files).
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
awk -v RS= -v ORS='\n\n' '!/(^|\n)Package: agent\n/' /var/lib/dpkg/status >"$admin/status"
touch "$admin/available"
dpkg-query --admindir="$admin" -W -f='${binary:Package}\n' | while read -r p; do : >"$admin/info/$p.list"; done
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --log="$work/dpkg.log" "$@" >>"$work/dpkg.out" 2>&1 ||
    fail "dpkg $*:"$'\n'"$(cat "$work/dpkg.out")"
}
files_left() {  # every file and link below the root, outside dpkg's own folder
  (cd "$root" && find . \( -type f -o -type l \) ! -path './var/lib/dpkg/*' | sed 's|^\.||' | sort)
}

dpkg_root -i "$deb"
installed=$(files_left)
for f in /opt/agent/bin/agent /lib/systemd/system/agent.service $config_files; do
  grep -qxF "$f" <<<"$installed" || fail "$f was not installed"
done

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

# An upgrade keeps a changed configuration file.
echo '{"Enable": false}' >"$root/opt/agent/bin/conf_vyn.json"
dpkg-deb -R "$deb" "$work/next"
sed -i 's/^Version: .*/&+1/' "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -Zgzip --build "$work/next" "$work/next.deb" >/dev/null
dpkg_root -i "$work/next.deb"
[ "$(cat "$root/opt/agent/bin/conf_vyn.json")" = '{"Enable": false}' ] || fail "the upgrade replaced a changed conffile"
cmp -s "$source_dir/config/conf_assistant.json" "$root/opt/agent/bin/conf_assistant.json" || fail "conf_assistant.json"

# Remove leaves the configuration alone (and takes the service's enablement with it); purge
# leaves nothing.
SYSTEMD_OFFLINE=1 systemctl --root="$root" --quiet enable agent.service 2>/dev/null ||
  fail "systemctl --root enable"
[ -n "$(files_left | grep '^/etc/systemd/system/')" ] || fail "enabling made no link"
dpkg_root -r agent
[ "$(files_left)" = "$config_files" ] || fail "remove left more than the configuration:"$'\n'"$(files_left)"
dpkg_root -P agent
[ -z "$(files_left)" ] || fail "purge left files:"$'\n'"$(files_left)"
[ ! -e "$root/opt/agent" ] || fail "purge left /opt/agent"

echo "package test: passed ($(basename "$deb"))"
