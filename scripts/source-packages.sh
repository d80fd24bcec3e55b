# shellcheck shell=bash
# Building libraries from Debian's source packages into a cache folder, shared by the scripts
# that need a library Debian does not ship in the form they link (sourced, not run).
#
# The including script sets, before calling build_from_source:
#   deps              the cache folder (sources, build folders and stamps go below it)
#   recipe            a number bumped whenever the script's way of building changes
#   compiler_version  the compiler's version: a new compiler builds everything again
#   sudo_cmd          an array, empty for root, (sudo) otherwise
# A library whose source version, recipe and compiler are already built there is not built again.

log() { printf '== %s\n' "$*" >&2; }

# The first URI of the system's own "deb" entries for a suite, so sources come from the same
# mirror as the binaries.
mirror_for() {
  local suite=$1 fallback=$2 uri
  uri=$(awk -v suite="$suite" '
    /^[Tt]ypes:/    { deb = ($0 ~ /(^|[ \t])deb([ \t]|$)/) }
    /^URIs:/        { uris = $2 }
    /^Suites:/      { for (i = 2; i <= NF; i++) if ($i == suite && deb) { print uris; exit } }
    /^$/            { deb = 0; uris = "" }' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk -v suite="$suite" '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++;
                                               if ($(i + 1) == suite) { print $i; exit } }' /etc/apt/sources.list)
  fi
  echo "${uri:-$fallback}"
}

# Source packages need deb-src entries. They go into a file of their own beside the system's
# lists, written once; the system's own files are not touched.
enable_sources() {
  if apt-get source --print-uris -q curl >/dev/null 2>&1; then return; fi
  local file=/etc/apt/sources.list.d/agent-deb-src.sources
  log "adding deb-src entries ($file)"
  local main security
  main=$(mirror_for bookworm http://deb.debian.org/debian)
  security=$(mirror_for bookworm-security http://deb.debian.org/debian-security)
  "${sudo_cmd[@]}" tee "$file" >/dev/null <<SOURCES
Types: deb-src
URIs: $main
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: $security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  "${sudo_cmd[@]}" apt-get update -q
}

# The .dsc file name of the source package apt would fetch (its name and Debian version).
dsc_of() { apt-get source --print-uris -q "$1" | awk '$2 ~ /\.dsc$/ { print $2; exit }'; }

stamp_path() { echo "$deps/stamps/$1"; }

is_built() { [ -f "$(stamp_path "$1")" ] && [ "$(cat "$(stamp_path "$1")")" = "$recipe $compiler_version" ]; }

mark_built() { mkdir -p "$deps/stamps"; echo "$recipe $compiler_version" >"$(stamp_path "$1")"; }

# Fetches and unpacks a source package (Debian's patches applied); prints the source folder.
unpack() {
  local pkg=$1 dsc=$2 work=$deps/src/${2%.dsc}
  rm -rf "$work" && mkdir -p "$work"
  (cd "$work" && apt-get source -q --download-only "$pkg" && dpkg-source -q -x "$dsc" tree) \
    >"$work/fetch.log" 2>&1 || { cat "$work/fetch.log" >&2; return 1; }
  echo "$work/tree"
}

# build_from_source PACKAGE FUNCTION: builds a source package with FUNCTION SRC BUILD unless done.
build_from_source() {
  local pkg=$1 recipe_fn=$2 dsc
  dsc=$(dsc_of "$pkg")
  [ -n "$dsc" ] || { echo "no source package $pkg" >&2; return 1; }
  if is_built "$dsc"; then return; fi
  log "building $dsc"
  local started=$SECONDS src
  src=$(unpack "$pkg" "$dsc")
  "$recipe_fn" "$src" "$deps/src/${dsc%.dsc}/build"
  rm -rf "$deps/src/${dsc%.dsc}/tree"
  mark_built "$dsc"
  log "built $dsc in $((SECONDS - started)) s"
}
