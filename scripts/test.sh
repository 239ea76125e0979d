#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, runs
# the concurrency tests of geometry and reading under ThreadSanitizer, then fuzzes the reader for a
# minute.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/check -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_SANITIZE=ON -DKESTRUM_WERROR=ON
cmake --build build/check -j "$jobs"
(cd build/check && ctest --output-on-failure -j "$jobs")
# The concurrency tests once more under ThreadSanitizer, in a build of the geometry library's test
# program and of the parsing library's concurrency tests alone.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_SANITIZE_THREAD=ON -DKESTRUM_BUILD_EXAMPLES=OFF -DKESTRUM_WERROR=ON
cmake --build build/tsan -j "$jobs" --target kestrum_geometry_tests kestrum_parse_tests
(cd build/tsan && ctest --output-on-failure -j "$jobs" -L concurrency --no-tests=error)
# The reader's fuzz target, in a Clang build of its own, for one minute on at most two cores.
bash scripts/fuzz.sh 60 "$((jobs > 1 ? 2 : 1))"
