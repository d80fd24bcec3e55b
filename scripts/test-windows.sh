#!/usr/bin/env bash
# Runs the Windows test executables of build-windows/ under Wine (build them first with
# scripts/build-windows.sh), then agent-fast.exe end to end against the Linux agent-endpoint on
# loopback (built into build/ when missing). Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

deps=${AGENT_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/agent-windows-deps}
# A Wine prefix of our own, made once and kept beside the dependencies.
export WINEPREFIX=${WINEPREFIX:-$deps/wine}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Wine maps Unix file names through the locale's character set: UTF-8, so that the folders with
# non-ASCII names that the tests make are the same folders on both sides.
export LC_ALL=C.UTF-8

if [ ! -d build-windows ]; then
  echo "build-windows/ is missing: run scripts/build-windows.sh first" >&2
  exit 1
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== creating the Wine prefix $WINEPREFIX" >&2
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1
fi

# One server for the whole run, so each test executable does not start its own; it is ended
# with the run.
wineserver -p 2>/dev/null || true  # already running for this prefix: share it
trap 'wineserver -k 2>/dev/null || true' EXIT

# Wine's crash handler would report a crashed test as ended with status 0: without a debugger
# entry a crash ends the process with its exception code (cut to 8 bits, never 0).
wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f >/dev/null 2>&1 || true

# The HTTPS server with a self-signed certificate that the Windows transport must refuse.
exec 8< <(exec python3 tests/core/http/self_signed_tls_server.py)
tls_server=$!
trap 'kill "$tls_server" 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT
read -r -t 120 AGENT_TEST_TLS_PORT <&8 || { echo "the TLS test server did not start" >&2; exit 1; }
export AGENT_TEST_TLS_PORT

started=$SECONDS
status=0
ctest --test-dir build-windows --output-on-failure -j2 "$@" || status=$?
echo "== Windows tests ran in $((SECONDS - started)) s" >&2
# Every test that a facility Wine lacks keeps from running, with its reason (GoogleTest prints
# the reason between the "Skipped" line and the SKIPPED mark).
echo "== skipped under Wine:" >&2
awk '{ sub(/\r$/, "") }
     /: Skipped$/ { reason = ""; collecting = 1; next }
     collecting && /^\[  SKIPPED \]/ { sub(/^\[  SKIPPED \] /, ""); sub(/ \([0-9]+ ms\)$/, ""); print "   " $0 ": " reason; collecting = 0; next }
     collecting { reason = reason (reason == "" ? "" : " ") $0 }' build-windows/Testing/Temporary/LastTest.log >&2 || true
[ "$status" -eq 0 ] || exit "$status"

if [ ! -x build/agent-endpoint ]; then
  echo "== building the Linux agent-endpoint" >&2
  BUILD_TARGETS=agent-endpoint ./scripts/build.sh >/dev/null
fi
started=$SECONDS
python3 tests/e2e/windows_agent_test.py --source-dir "$PWD" --endpoint "$PWD/build/agent-endpoint" \
  --agent "$PWD/build-windows/agent-fast.exe"
echo "== Windows end-to-end run took $((SECONDS - started)) s" >&2
