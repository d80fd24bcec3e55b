#!/usr/bin/env bash
# Installs the dependencies and builds everything into build/ (extra arguments go to cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja "$@"
cmake --build build
