#!/usr/bin/env bash
# Installs what is missing, builds the libraries and runs the example program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUM_BUILD_TESTS=OFF
cmake --build build/release
build/release/bin/kestrum_info "$@"
