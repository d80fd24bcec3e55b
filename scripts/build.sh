#!/usr/bin/env bash
# Installs the dependencies and builds into build/ (extra arguments go to cmake). BUILD_TARGETS
# limits the build to the named targets; by default everything is built.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja "$@"
# shellcheck disable=SC2086 # the target list is split on purpose
cmake --build build ${BUILD_TARGETS:+--target $BUILD_TARGETS}
