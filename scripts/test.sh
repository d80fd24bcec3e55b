#!/usr/bin/env bash
# Sets everything up and runs every test (extra arguments go to cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh "$@"
ctest --test-dir build --output-on-failure -j2
