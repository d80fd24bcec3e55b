#!/usr/bin/env bash
# Cross-builds the Windows x86-64 executables into build-windows/: agent.exe, agent-fast.exe,
# agent-check.exe and the test executables (extra arguments go to cmake).
#
#   ./scripts/build-windows.sh [cmake arguments]   the libraries when missing, then the executables
#   ./scripts/build-windows.sh --deps-only         only the libraries (CI builds them beside the
#                                                  Linux stages)
#
# Everything comes from Debian 12: the mingw-w64 compiler and Wine as packages, and the libraries
# that Debian does not ship for mingw built from Debian's source packages into a cache folder
# outside the build tree (AGENT_WINDOWS_DEPS, default ~/.cache/agent-windows-deps). A library
# whose source version and recipe are already built there is not built again.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

deps=${AGENT_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/agent-windows-deps}
prefix=$deps/x86_64-w64-mingw32
jobs=${JOBS:-$(nproc)}
# Bumped whenever the way a dependency is built below changes, so old builds are redone.
recipe=3

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# log, enable_sources and build_from_source (Debian source packages into the cache folder).
. "$repo/scripts/source-packages.sh"

# --- dependencies from source packages -----------------------------------------------------------

compiler_version=""

# cmake configure, build and install of a dependency into the prefix.
cmake_install() {
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DAGENT_WINDOWS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >"$build.log" 2>&1 || { tail -n 40 "$build.log"; return 1; }
  nice cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 || { tail -n 40 "$build.log"; return 1; }
  cmake --install "$build" >>"$build.log" 2>&1 || { tail -n 40 "$build.log"; return 1; }
}

# A pkg-config file for a library that installs none (or one that does not fit a static link).
write_pc() {
  local name=$1 libs=$2
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/$name.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: $name
Description: $name for mingw-w64, built by scripts/build-windows.sh
Version: 0
Cflags: -I\${includedir}
Libs: $libs
EOF
}

# libcurl with Schannel (the system's TLS), HTTP and HTTPS only, nothing else linked in.
recipe_curl() {
  cmake_install "$1" "$2" -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON \
    -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_DOH=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}

recipe_pugixml() { cmake_install "$1" "$2" -DPUGIXML_BUILD_TESTS=OFF; }

# Debian's source leaves out the generated Unicode tables: they are made again from the
# Unicode data of the unicode-data package, as Debian's own build does.
recipe_re2() {
  (cd "$1" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_install "$1" "$2" -DRE2_BUILD_TESTING=OFF
  write_pc re2 "-L\${libdir} -lre2"
}

recipe_fmt() { cmake_install "$1" "$2" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON; }

# Log files are opened by their wide names (the agent's folder may have any name) and are not
# inherited by the tasks and plugins the agent starts.
recipe_spdlog() {
  cmake_install "$1" "$2" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF \
    -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_BUILD_SHARED=OFF -DSPDLOG_INSTALL=ON \
    -DSPDLOG_WCHAR_FILENAMES=ON -DSPDLOG_PREVENT_CHILD_FD=ON
}

recipe_json() { cmake_install "$1" "$2" -DJSON_BuildTests=OFF -DJSON_Install=ON; }

# Calendar arithmetic only (header); time zones come from the platform layer on Windows.
recipe_date() { cmake_install "$1" "$2" -DBUILD_TZ_LIB=OFF -DENABLE_DATE_TESTING=OFF; }

# The single-header form of the test server library, with the socket library it needs.
recipe_httplib() {
  mkdir -p "$prefix/include"
  cp "$1/httplib.h" "$prefix/include/httplib.h"
  write_pc cpp-httplib "-lws2_32"
}

# GoogleTest from the sources that libgtest-dev installs.
build_googletest() {
  local version name
  version=$(dpkg-query -W -f='${Version}' libgtest-dev)
  name=googletest_$version
  if is_built "$name"; then return; fi
  log "building $name"
  local started=$SECONDS
  mkdir -p "$deps/src/$name"
  cmake_install /usr/src/googletest "$deps/src/$name/build" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
  mark_built "$name"
  log "built $name in $((SECONDS - started)) s"
}

build_dependencies() {
  mkdir -p "$deps"
  # One builder at a time per cache folder.
  exec 9>"$deps/.lock"
  flock 9
  compiler_version=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)
  build_from_source fmtlib recipe_fmt
  build_from_source spdlog recipe_spdlog
  build_from_source nlohmann-json3 recipe_json
  build_from_source howardhinnant-date recipe_date
  build_from_source pugixml recipe_pugixml
  build_from_source re2 recipe_re2
  build_from_source curl recipe_curl
  build_from_source cpp-httplib recipe_httplib
  build_googletest
  flock -u 9
}

# --- the agent ------------------------------------------------------------------------------------

deps_only=0
if [ "${1:-}" = --deps-only ]; then
  deps_only=1
  shift
fi

started=$SECONDS
./scripts/install-deps.sh windows
enable_sources
build_dependencies
log "dependencies ready in $((SECONDS - started)) s ($prefix)"
[ "$deps_only" = 0 ] || exit 0

# Release without debug information: a static executable with it weighs 80 MB.
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
  -DAGENT_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_BENCH=OFF "$@"
built=$SECONDS
nice cmake --build build-windows -j "$jobs"
log "agent and tests built in $((SECONDS - built)) s; total $((SECONDS - started)) s"
