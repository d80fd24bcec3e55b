#!/usr/bin/env bash
# Sets everything up, builds the agent and agent-check and makes the Debian package
# build/agent_<version>_<arch>.deb and its debug symbols build/agent-dbgsym_<version>_<arch>.deb
# (the package's path is printed last):
#   /opt/agent/bin/agent, agent-check   the executables, stripped
#   /etc/agent/                         the configuration (conffiles: kept on upgrade), no endpoint set
#   /opt/agent/bin/*.json, *.xml        links to /etc/agent, where the agent looks for them
#   /opt/agent/plugins/conf.json        link to /etc/agent/plugins/conf.json
#   /usr/bin/agent-check                link to /opt/agent/bin/agent-check
#   /lib/systemd/system/agent.service   the service, not enabled
#   /usr/share/doc/agent/               copyright (every library linked in) and changelog
#   /usr/share/man/man1/agent-check.1.gz
#   /usr/lib/debug/.build-id/           (agent-dbgsym) the debug information of both executables
#
#   PACKAGE_SKIP_BUILD=1  package the executables already built instead of running scripts/build.sh
#   PACKAGE_BUILD_DIR     where the built executables are (default build)
#   PACKAGE_OUT_DIR       where the packages go (default the build folder)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build_dir=${PACKAGE_BUILD_DIR:-build}
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac
if [ "${PACKAGE_SKIP_BUILD:-0}" != 1 ]; then
  BUILD_TARGETS="agent agent-check" ./scripts/build.sh
fi
out_dir=${PACKAGE_OUT_DIR:-$build_dir}
for exe in agent agent-check; do
  [ -x "$build_dir/$exe" ] || { echo "package: $build_dir/$exe is missing" >&2; exit 1; }
done

version=$(sed -n 's/.*kAgentVersion = "\([^"]*\)".*/\1/p' src/core/version.h)
[ -n "$version" ] || { echo "package: no version in src/core/version.h" >&2; exit 1; }
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/agent
dbg=$work/agent-dbgsym
umask 022

install -d "$stage/opt/agent/bin" "$stage/opt/agent/plugins" "$stage/etc/agent/plugins" "$stage/usr/bin" \
  "$stage/lib/systemd/system" "$stage/usr/share/doc/agent" "$stage/usr/share/lintian/overrides" \
  "$stage/usr/share/man/man1" "$stage/DEBIAN" "$dbg/usr/share/doc" "$dbg/DEBIAN"

# Stripped executables; the debug information goes to agent-dbgsym under each one's build id, where
# debuggers look for it.
build_ids=()
for exe in agent agent-check; do
  build_id=$(readelf -n "$build_dir/$exe" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  [ -n "$build_id" ] || { echo "package: $exe has no build id" >&2; exit 1; }
  build_ids+=("$build_id")
  debug_file=$dbg/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
  install -d "$(dirname "$debug_file")"
  objcopy --only-keep-debug --compress-debug-sections "$build_dir/$exe" "$debug_file"
  chmod 0644 "$debug_file"
  strip --remove-section=.comment --remove-section=.note --strip-unneeded -o "$stage/opt/agent/bin/$exe" \
    "$build_dir/$exe"
  objcopy --add-gnu-debuglink="$debug_file" "$stage/opt/agent/bin/$exe"
  chmod 0755 "$stage/opt/agent/bin/$exe"
done
ln -s /opt/agent/bin/agent-check "$stage/usr/bin/agent-check"

# The configuration: endpoints empty until the operator sets them. conf.json holds the secret key.
install -m 0600 packaging/etc/conf.json "$stage/etc/agent/"
install -m 0644 packaging/etc/conf_vyn.json packaging/etc/conf_assistant.json config/logs_config.xml "$stage/etc/agent/"
install -m 0644 packaging/etc/plugins/conf.json "$stage/etc/agent/plugins/"
# The agent reads its files beside its executable (and the plugin list in ../plugins).
for f in conf.json conf_vyn.json conf_assistant.json logs_config.xml; do
  ln -s "/etc/agent/$f" "$stage/opt/agent/bin/$f"
done
ln -s /etc/agent/plugins/conf.json "$stage/opt/agent/plugins/conf.json"
{
  for f in conf.json conf_vyn.json conf_assistant.json logs_config.xml plugins/conf.json; do echo "/etc/agent/$f"; done
} >"$stage/DEBIAN/conffiles"

install -m 0644 packaging/agent.service "$stage/lib/systemd/system/agent.service"
install -m 0644 packaging/debian/copyright "$stage/usr/share/doc/agent/copyright"
gzip -9n <packaging/debian/changelog >"$stage/usr/share/doc/agent/changelog.gz"
chmod 0644 "$stage/usr/share/doc/agent/changelog.gz"
install -m 0644 packaging/debian/lintian-overrides "$stage/usr/share/lintian/overrides/agent"
gzip -9n <packaging/debian/agent-check.1 >"$stage/usr/share/man/man1/agent-check.1.gz"
chmod 0644 "$stage/usr/share/man/man1/agent-check.1.gz"
# The debug symbols share the documentation of the package they belong to.
ln -s agent "$dbg/usr/share/doc/agent-dbgsym"
install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$stage/DEBIAN/"

# Library packages the executables need, with the versions they were linked against.
mkdir -p "$work/shlibs/debian"
printf 'Source: agent\n\nPackage: agent\nArchitecture: any\n' >"$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O -e"$stage/opt/agent/bin/agent" -e"$stage/opt/agent/bin/agent-check" \
  2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

md5sums() {  # package-root
  (cd "$1" && find . -type f ! -path './DEBIAN/*' -printf '%P\n' | LC_ALL=C sort | xargs -r md5sum) \
    >"$1/DEBIAN/md5sums"
  chmod 0644 "$1/DEBIAN/md5sums"
}
installed_size() { du -sk --apparent-size --exclude=DEBIAN "$1" | cut -f1; }

md5sums "$stage"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$(installed_size "$stage")/" \
  -e "s/@DEPENDS@/$depends/" packaging/debian/control.in >"$stage/DEBIAN/control"
md5sums "$dbg"
sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$(installed_size "$dbg")/" \
  -e "s/@BUILD_IDS@/${build_ids[*]}/" packaging/debian/control-dbgsym.in >"$dbg/DEBIAN/control"

mkdir -p "$out_dir"
dpkg-deb --root-owner-group -Zgzip --build "$dbg" "$out_dir/agent-dbgsym_${version}_${arch}.deb" >/dev/null
deb=$out_dir/agent_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zgzip --build "$stage" "$deb" >/dev/null
echo "$deb"
