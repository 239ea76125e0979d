#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, runs
# the concurrency tests of geometry and reading under ThreadSanitizer, then fuzzes the reader for a
# minute.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage reports the seconds it took, so that a slow run shows where its time went.
stage_start=$SECONDS
stage_done() {
    echo "Stage '$1' took $((SECONDS - stage_start)) s ($SECONDS s since the start)"
    stage_start=$SECONDS
}

bash scripts/install-deps.sh
stage_done "packages"
# With glibc's heap in huge pages (where the kernel offers them on request) the compilers take a
# quarter fewer page faults and compile about a tenth faster. The tests run on the sanitizers' own
# allocators, which this setting does not touch.
export GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1
jobs=$(nproc)
# Built once from scratch, the libraries and test programs compile fastest in batches of sources. A
# batch hides an include that one of its sources lacks where another source has it, so each source
# is also compiled alone, syntax only, in the background below, as builds without batches compile it.
cmake -S . -B build/check -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_SANITIZE=ON -DKESTRUM_WERROR=ON \
    -DKESTRUM_UNITY_LIBRARIES=ON -DKESTRUM_UNITY_TESTS=ON
cmake --build build/check -j "$jobs"
stage_done "configure and build"

# While the tests run, the ThreadSanitizer build (the libraries and the concurrency tests alone), the
# Clang build of the reader's fuzz target and the check of the libraries' and test programs' sources
# and the programs' headers compiled alone run on whatever the tests leave idle, side by side, so
# that when the tests end the cores stay busy until the last of them is done. The check needs no
# code, only the compiler's verdict, and Clang gives it for a source in half of GCC's time: it runs
# in a Clang configuration of its own, with the same settings as build/check.
mkdir -p build/logs
background_build() {
    local name=$1
    shift
    nice -n 19 bash -c "$1 && echo \"The $name build took \$SECONDS s\"" _ "$jobs" >"build/logs/$name-build.log" 2>&1 &
    background_builds+=("$!:$name")
}
background_builds=()
background_build tsan 'cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_SANITIZE_THREAD=ON \
    -DKESTRUM_BUILD_EXAMPLES=OFF -DKESTRUM_WERROR=ON -DKESTRUM_UNITY_LIBRARIES=ON -DKESTRUM_UNITY_TESTS=ON &&
    cmake --build build/tsan -j "$1" --target kestrum_geometry_tests kestrum_parse_tests'
background_build fuzz 'bash scripts/fuzz-build.sh'
background_build includes 'cmake -S . -B build/includes -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DKESTRUM_SANITIZE=ON -DKESTRUM_WERROR=ON -DKESTRUM_UNITY_TESTS=ON -DKESTRUM_CHECK_INCLUDES=ON &&
    cmake --build build/includes -j "$1" --target kestrum_check_includes'
tested=0
(cd build/check && ctest --output-on-failure -j "$jobs") || tested=$?
stage_done "tests"
built=0
for build in "${background_builds[@]}"; do
    log="build/logs/${build#*:}-build.log"
    if wait "${build%%:*}"; then
        tail -n 1 "$log"
    else
        built=1
        tail -n 60 "$log"
        echo "The ${build#*:} build failed; its log is $log" >&2
    fi
done
stage_done "waiting for the ThreadSanitizer, fuzz and include builds"
if [[ $tested -ne 0 || $built -ne 0 ]]; then
    exit 1
fi

(cd build/tsan && ctest --output-on-failure -j "$jobs" -L concurrency --no-tests=error)
stage_done "ThreadSanitizer tests"
# The reader's fuzz target for one minute on at most two cores.
bash scripts/fuzz.sh 60 "$((jobs > 1 ? 2 : 1))"
stage_done "fuzzing"
