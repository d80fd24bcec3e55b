#!/usr/bin/env bash
# Installs the Debian 12 packages the agent builds and tests with, and builds the libraries the
# agent links in a form Debian does not ship, from Debian's own source packages, as static
# libraries (AGENT_LINUX_DEPS, default ~/.cache/agent-linux-deps; the build finds them there):
# libcurl with HTTP and HTTPS over OpenSSL only (Debian's libcurl4-openssl brings some 30 shared
# libraries, GnuTLS, Kerberos, LDAP, SSH, ..., into the agent's memory for protocols the agent
# never speaks), and fmt, spdlog and date's time zone library. Idempotent: only what is missing
# is installed and built, so running it on a prepared machine costs a few dpkg and apt look-ups.
#
#   ./scripts/install-deps.sh                 what the build, the tests and the demo need
#   ./scripts/install-deps.sh fuzz            that and clang 19 with its libFuzzer (scripts/fuzz.sh)
#   ./scripts/install-deps.sh windows         that and mingw-w64 and Wine (scripts/build-windows.sh)
#   ./scripts/install-deps.sh bench           that and the peers bench/footprint.sh compares the agent with
#   ./scripts/install-deps.sh fuzz windows    several at once: one apt run fetches everything (CI)
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  # libssl-dev and dpkg-dev build the agent's libcurl from source; Debian's libcurl stays for the
  # tools and for builds that do not find the agent's own
  libcurl4-openssl-dev libssl-dev dpkg-dev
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
  # Debian's own checker of the package (tests/packaging fails on what it reports)
  lintian
  # the fault-injection suite: test certificates and clock steps
  python3-cryptography libfaketime
  # the JSON differential test reads every document beside the peers' own library (Go 1.19's
  # encoding/json)
  golang-go
)
for extra in "$@"; do
  case $extra in
    # GCC has no libFuzzer; Debian's clang 14 cannot compile the std::expected of GCC 12's library.
    fuzz) packages+=(clang-19 libclang-rt-19-dev) ;;
    # The cross compiler and Wine; the Windows libraries themselves are built by
    # scripts/build-windows.sh (xz-utils, perl, python3 and unicode-data for their sources).
    windows) packages+=(g++-mingw-w64-x86-64-posix wine64 wine xz-utils perl unicode-data) ;;
    # The monitoring agents operators already run, measured beside ours by bench/footprint.sh:
    # collectd with write_http (which needs libyajl2 for JSON and libcurl3-gnutls, both only
    # recommended by collectd-core) and node_exporter; iproute2 sets up the benchmarks' namespaces.
    bench) packages+=(collectd-core libyajl2 libcurl3-gnutls prometheus-node-exporter iproute2) ;;
    *) echo "usage: $0 [fuzz] [windows] [bench]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # The peers' services would start on install and listen on every interface: a policy that
  # refuses service starts is in place while apt runs (the benchmarks start them by hand).
  policy_added=
  if [[ " $* " == *" bench "* ]] && [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod 755 /usr/sbin/policy-rc.d
    policy_added=1
  fi
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  if [ -n "$policy_added" ]; then "${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d; fi
fi

# --- libraries from Debian's source packages ---------------------------------------------------
repo=$(cd "$(dirname "$0")/.." && pwd)
deps=${AGENT_LINUX_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/agent-linux-deps}
# Bumped whenever the recipe below changes, so an old build is redone.
recipe=2
compiler_version=$(cc -dumpfullversion)
# log, enable_sources and build_from_source
. "$repo/scripts/source-packages.sh"

# cmake configure and build of a dependency as position-independent static archives (the agent's
# executables are PIE) with unused functions separable at link time.
cmake_build() {
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_C_FLAGS="-ffunction-sections -fdata-sections" \
    -DCMAKE_CXX_FLAGS="-ffunction-sections -fdata-sections" "$@" \
    >"$build.log" 2>&1 || { tail -n 40 "$build.log"; return 1; }
  nice cmake --build "$build" >>"$build.log" 2>&1 || { tail -n 40 "$build.log"; return 1; }
}

# Only the archive of a library is kept: the build compiles against the headers of Debian's -dev
# packages, from the same source.
keep_archive() {  # build-folder archive-name
  local found
  found=$(find "$1" -name "$2" -print -quit)
  [ -n "$found" ] || { echo "no $2 in $1" >&2; return 1; }
  mkdir -p "$deps/lib"
  cp "$found" "$deps/lib/$2"
}

# Only what the transport uses: HTTP and HTTPS through OpenSSL (peer and host verification with
# Debian's CA bundle and folder as defaults, as Debian's build has them), IPv6, the threaded
# resolver (a name lookup keeps to the transfer's time-outs), proxies (the transport sets them
# explicitly). Compression, HTTP/2, IDN, the public suffix list, cookies, alt-svc, HSTS, netrc,
# DNS over HTTPS and every other protocol are left out: the agent asks for none of them.
recipe_curl() {
  cmake_build "$1" "$2" \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DENABLE_THREADED_RESOLVER=ON -DENABLE_IPV6=ON \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_GSSAPI=OFF -DUSE_LIBRTMP=OFF -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_COOKIES=ON \
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_DOH=ON \
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs
  keep_archive "$2" libcurl.a
}

# Debian ships these C++ libraries only as shared ones; a static C++ runtime in the agent needs
# them static too (a shared one would bring the shared runtime back beside it). They are built as
# Debian builds them.
recipe_fmt() {
  cmake_build "$1" "$2" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=OFF
  keep_archive "$2" libfmt.a
}

# Against Debian's fmt, as Debian's spdlog is.
recipe_spdlog() {
  cmake_build "$1" "$2" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_SHARED=OFF -DSPDLOG_BUILD_EXAMPLE=OFF \
    -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=OFF
  keep_archive "$2" libspdlog.a
}

# The time zone part reads the system's zone database, as Debian's does.
recipe_date() {
  cmake_build "$1" "$2" -DBUILD_TZ_LIB=ON -DUSE_SYSTEM_TZ_DB=ON -DCOMPILE_WITH_C_LOCALE=ON \
    -DCMAKE_CXX_VISIBILITY_PRESET=hidden -DCMAKE_VISIBILITY_INLINES_HIDDEN=ON -DENABLE_DATE_TESTING=OFF \
    -DENABLE_DATE_INSTALL=OFF
  keep_archive "$2" libdate-tz.a
}

mkdir -p "$deps"
# One builder at a time per cache folder.
exec 9>"$deps/.lock"
flock 9
enable_sources
build_from_source curl recipe_curl
build_from_source fmtlib recipe_fmt
build_from_source spdlog recipe_spdlog
build_from_source howardhinnant-date recipe_date
flock -u 9
