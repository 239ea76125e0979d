#!/usr/bin/env bash
# Builds the reader's fuzz target with Clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build/fuzz: the parsing library, the schema plug-ins it reads with and the target alone.
set -euo pipefail
cd "$(dirname "$0")/.."
shared=${KESTRUM_SHARED_DIR:-$(cd .. && pwd)/shared}
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DKESTRUM_FUZZ=ON \
    -DKESTRUM_UNITY_LIBRARIES=ON -DKESTRUM_BUILD_TESTS=OFF -DKESTRUM_BUILD_EXAMPLES=OFF -DKESTRUM_SHARED_DIR="$shared" >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target kestrum_reader_fuzzer
