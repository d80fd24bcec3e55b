#!/usr/bin/env bash
# Installs the Debian 12 packages the agent builds and tests with. Idempotent: only what is
# missing is installed, so running it on a prepared machine costs a few dpkg look-ups.
#
#   ./scripts/install-deps.sh        what the build, the tests and the demo need
#   ./scripts/install-deps.sh fuzz   that and clang 19 with its libFuzzer (scripts/fuzz.sh)
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev
  libspdlog-dev libfmt-dev
  libpugixml-dev
  libre2-dev
  libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev
  # the dashboard's charting library, served by agent-endpoint
  libjs-chart.js
  # the browser test of the dashboard, the Debian package and its service unit
  python3 chromium dpkg-dev binutils systemd
  # the fault-injection suite: test certificates and clock steps
  python3-cryptography libfaketime
)
case ${1:-} in
  '') ;;
  # GCC has no libFuzzer; Debian's clang 14 cannot compile the std::expected of GCC 12's library.
  fuzz) packages+=(clang-19 libclang-rt-19-dev) ;;
  *) echo "usage: $0 [fuzz]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
