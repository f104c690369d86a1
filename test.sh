#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds, and runs every test: the whole suite, the
# concurrency tests under ThreadSanitizer, the unit tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, the product under clang's lock checks with the
# unit tests built by clang, the fuzz harnesses for a short while each, and one
# short run of each benchmark.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh --with-tests

jobs=$(nproc)
# JACK keeps its servers in one table of eight places a machine; a server killed
# outright (a test run ended by hand) keeps its place there for good. With no
# JACK server running no place is in use: such a table is left over.
if ! pgrep -x jackd >/dev/null 2>&1 && ! pgrep -x jackdbus >/dev/null 2>&1; then
    rm -f /dev/shm/jack-shm-registry
fi
# The tests that start JACK servers take a slot each of this file.
slots=(--resource-spec-file "$PWD/tests/jack-servers.json")
# Line tables only (-g1): stack traces keep their files and lines, and no test
# reads local variables, which full debug information would describe.
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
       "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
# A compiler cache when one is installed: a second run recompiles what changed.
# Paths are hashed relative to this folder, so that two clones share the cache.
if command -v ccache >/dev/null 2>&1; then
    export CCACHE_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/ccache"
    export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
    flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
configure() {  # folder, extra cmake arguments
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "${flags[@]}" "$@" >/dev/null
}

echo "== build"
configure build
cmake --build build -j "$jobs"
echo "== npm packages of the web tests"
(cd tests/web && npm ci --no-audit --no-fund)
# The sanitizer and fuzz trees build while the main tests run, at a lower
# priority: those tests mostly wait on real-time feeds, sockets and browsers and
# leave cores idle. Each tree's marker says its build is done.
build_others() {
    set -e
    configure build-tsan -DTESSAREL_SANITIZE=thread -DTESSAREL_BUILD_BENCHMARKS=OFF
    # High mmap randomisation on newer kernels breaks the TSan runtime; run without it.
    # Only the programs of the tests it runs.
    setarch "$(uname -m)" -R cmake --build build-tsan -j "$jobs" --target tests_concurrency
    touch build-tsan/.built
    configure build-asan -DTESSAREL_SANITIZE=address,undefined -DTESSAREL_BUILD_BENCHMARKS=OFF
    cmake --build build-asan -j "$jobs" --target tests_unit tests_concurrency
    touch build-asan/.built
    # Every product folder, the program and the whole test tree under clang: a
    # lock check that fails is an error, the program must link, and the tests
    # build with both compilers.
    CC=clang CXX=clang++ configure build-clang -DTESSAREL_BUILD_TESTS=ON -DTESSAREL_BUILD_BENCHMARKS=OFF
    cmake --build build-clang -j "$jobs"
    touch build-clang/.built
    CC=clang CXX=clang++ configure build-fuzz -DTESSAREL_FUZZ=ON -DTESSAREL_FUZZ_SECONDS=20
    cmake --build build-fuzz -j "$jobs"
    touch build-fuzz/.built
}
rm -f build-tsan/.built build-asan/.built build-clang/.built build-fuzz/.built
# A group of its own (job control on for the start), so that the whole group
# stops with the run.
set -m
( renice -n 19 -p "$BASHPID" >/dev/null; build_others ) >build/others.log 2>&1 &
others=$!
set +m
trap 'kill -- "-$others" 2>/dev/null || true' EXIT
await_tree() {  # folder
    while [ ! -e "$1/.built" ]; do
        if ! kill -0 "$others" 2>/dev/null; then
            wait "$others" || true
            [ -e "$1/.built" ] && return 0
            echo "Building $1 failed:" >&2
            tail -n 60 build/others.log >&2
            exit 1
        fi
        sleep 1
    done
}

echo "== tests"
(cd build && ctest -j "$jobs" "${slots[@]}" --output-on-failure)

echo "== concurrency tests under ThreadSanitizer"
await_tree build-tsan
# Half the cores: the instrumented thread tests pace real devices and sockets
# and must not starve each other.
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    setarch "$(uname -m)" -R ctest -j "$(( (jobs + 1) / 2 ))" -L concurrency "${slots[@]}" --output-on-failure)

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
await_tree build-asan
(cd build-asan && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
    ctest -j "$jobs" -L 'unit|concurrency' "${slots[@]}" --output-on-failure)

# The benchmarks only have to run, not to measure: they run beside the fuzzing.
run_benchmarks() {
    for bench in build/bench/*_bench; do
        [ -x "$bench" ] || continue
        "$bench" --benchmark_min_time=0.01 >/dev/null
        echo "$(basename "$bench") ran"
    done
}
( run_benchmarks ) >build/benchmarks.log 2>&1 &
benchmarks=$!

echo "== lock checks and unit tests (clang, every product folder and the test tree)"
await_tree build-clang
echo "The product builds and links under clang with its lock checks, and the tests build."
(cd build-clang && ctest -j "$jobs" -L unit "${slots[@]}" --output-on-failure)

echo "== fuzzing (clang, libFuzzer)"
await_tree build-fuzz
# Every harness at once: one round of TESSAREL_FUZZ_SECONDS.
(cd build-fuzz && ctest -j "$jobs" -L fuzz --output-on-failure)

echo "== benchmarks (one short run each)"
status=0
wait "$benchmarks" || status=$?
cat build/benchmarks.log
if [ "$status" -ne 0 ]; then
    echo "A benchmark failed (exit $status)." >&2
    exit 1
fi
echo "All tests passed."
