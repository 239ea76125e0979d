#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, runs
# the tests of reading on several threads under ThreadSanitizer, then fuzzes the reader for a
# minute.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/check -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_SANITIZE=ON
cmake --build build/check -j "$jobs"
(cd build/check && ctest --output-on-failure -j "$jobs")
# The tests of reading spread over threads, in a ThreadSanitizer build of their own that holds only
# them (and the schema plug-ins they read with).
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_THREAD_SANITIZE=ON -DKESTRUM_BUILD_EXAMPLES=OFF
cmake --build build/tsan -j "$jobs" --target kestrum_parse_tests
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/kestrum_parse_tests
# The reader's fuzz target, in a Clang build of its own, for one minute on at most two cores.
bash scripts/fuzz.sh 60 "$((jobs > 1 ? 2 : 1))"
