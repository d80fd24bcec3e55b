#!/usr/bin/env bash
# Sets everything up, builds the agent and makes its Debian package,
# build/agent_<version>_<arch>.deb (the path is printed last):
#   /opt/agent/bin/agent               the executable
#   /opt/agent/bin/*.json, *.xml       the example configuration (conffiles: kept on upgrade)
#   /opt/agent/plugins/                the plugin list and example plugins
#   /lib/systemd/system/agent.service  the service, not enabled
#
#   PACKAGE_SKIP_BUILD=1  package the agent already built instead of running scripts/build.sh
#   PACKAGE_BUILD_DIR     where the built agent is (default build)
#   PACKAGE_OUT_DIR       where the package goes (default the build folder)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build_dir=${PACKAGE_BUILD_DIR:-build}
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac
if [ "${PACKAGE_SKIP_BUILD:-0}" != 1 ]; then
  BUILD_TARGETS=agent ./scripts/build.sh
fi
out_dir=${PACKAGE_OUT_DIR:-$build_dir}
[ -x "$build_dir/agent" ] || { echo "package: $build_dir/agent is missing" >&2; exit 1; }

version=$(sed -n 's/.*kAgentVersion = "\([^"]*\)".*/\1/p' src/core/version.h)
[ -n "$version" ] || { echo "package: no version in src/core/version.h" >&2; exit 1; }
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/agent
umask 022

install -d "$stage/opt/agent/bin" "$stage/opt/agent/plugins" "$stage/lib/systemd/system" "$stage/DEBIAN"
objcopy --strip-debug "$build_dir/agent" "$stage/opt/agent/bin/agent"
chmod 0755 "$stage/opt/agent/bin/agent"
# conf.json holds the agent's secret key.
install -m 0600 config/conf.json "$stage/opt/agent/bin/"
install -m 0644 config/conf_vyn.json config/conf_assistant.json config/logs_config.xml "$stage/opt/agent/bin/"
cp -R config/plugins/. "$stage/opt/agent/plugins/"
chmod -R u+rwX,go+rX,go-w "$stage/opt/agent/plugins"
install -m 0644 packaging/agent.service "$stage/lib/systemd/system/agent.service"

install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$stage/DEBIAN/"
{
  for f in conf.json conf_vyn.json conf_assistant.json logs_config.xml; do echo "/opt/agent/bin/$f"; done
  echo /opt/agent/plugins/conf.json
} >"$stage/DEBIAN/conffiles"

# Library packages the executable needs, with the versions it was linked against.
mkdir -p "$work/shlibs/debian"
printf 'Source: agent\n\nPackage: agent\nArchitecture: any\n' >"$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O -e"$stage/opt/agent/bin/agent" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  packaging/debian/control.in >"$stage/DEBIAN/control"

mkdir -p "$out_dir"
deb=$out_dir/agent_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zgzip --build "$stage" "$deb" >/dev/null
echo "$deb"
