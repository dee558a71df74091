#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Exits non-zero on any failure.
# After the normal run: the reliability tests, the core, unit, behaviour and reliability tests again
# on the POSIX process backend (what a macOS build uses), under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, the
# output path's fuzz target (corpus replay, then bounded fuzzing), and a user's plain Release
# build. Every build but that last one treats warnings as errors; that one fails the run on
# any warning instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
scripts/build.sh -DPIMLO_BUILD_TESTS=ON
cd build
ctest --output-on-failure --timeout 900 --parallel "$(nproc)" --label-exclude reliability "$@"
# The reliability tests are spread over shards, each a process of its own: side by side.
ctest --output-on-failure --timeout 900 --label-regex reliability --parallel 8 "$@"
cd ..

sanitized_tests='^(core_tests|unit_tests|behaviour_tests|reliability_tests_[0-9]+)$'

echo "== The POSIX process backend (build-posix)"
# No pidfd, no parent-death signal, no close_range: the process code a macOS build runs.
cmake -S . -B build-posix -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIMLO_BUILD_TESTS=ON \
    -DPIMLO_PROCESS_BACKEND=posix -DPIMLO_WARNINGS_AS_ERRORS=ON
cmake --build build-posix --parallel --target core_tests unit_tests behaviour_tests reliability_tests
(cd build-posix && ctest --output-on-failure --timeout 900 --parallel 8 --tests-regex "$sanitized_tests")

# $1: build folder, $2: PIMLO_SANITIZE value, then what the tests run under, if anything.
# Any sanitizer report fails the run. No suppressions are needed: none of the reports so far came
# from third-party code, and the project's own are fixed, not suppressed.
run_sanitized() {
    local folder=$1 sanitize=$2
    shift 2
    cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIMLO_BUILD_TESTS=ON -DPIMLO_SANITIZE="$sanitize" \
        -DPIMLO_WARNINGS_AS_ERRORS=ON
    cmake --build "$folder" --parallel --target core_tests unit_tests behaviour_tests reliability_tests
    (cd "$folder" && "$@" ctest --output-on-failure --timeout 1800 --parallel 8 --tests-regex "$sanitized_tests")
}

echo "== AddressSanitizer and UndefinedBehaviorSanitizer (build-asan)"
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_sanitized build-asan "address,undefined"

echo "== ThreadSanitizer (build-tsan)"
# NB: TSan's memory layout needs at most 28 bits of mmap randomisation (newer kernels allow
# more); setarch -R turns the randomisation off for the test processes where that is needed.
tsan_prefix=()
if [[ -r /proc/sys/vm/mmap_rnd_bits ]] && (($(cat /proc/sys/vm/mmap_rnd_bits) > 28)); then
    tsan_prefix=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_sanitized build-tsan thread "${tsan_prefix[@]}"

echo "== Fuzzing the output path (build-fuzz)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DPIMLO_BUILD_TESTS=OFF -DPIMLO_BUILD_FUZZ=ON -DPIMLO_WARNINGS_AS_ERRORS=ON
cmake --build build-fuzz --parallel --target output_path_fuzzer
fuzzer=build-fuzz/fuzz/output_path_fuzzer
# Every committed input, regressions included, must pass as it is.
"$fuzzer" -runs=0 fuzz/corpus
# New inputs go to a scratch folder; a crashing one is written into the corpus as a regression
# file (commit it with the fix).
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$fuzzer" -dict=fuzz/output_path.dict -max_total_time=60 -timeout=10 -print_final_stats=1 \
    -artifact_prefix=fuzz/corpus/regression- "$scratch" fuzz/corpus

echo "== A user's Release build (build-release)"
# As a user configures it, with nothing but the build type: it must build, without a warning
# (-O3 finds warnings that -O2 does not), and the core tests must pass at that optimisation.
# The launcher and the core tests only, to keep the run short. The warnings are not made errors
# here, so that a user's newer compiler still builds; instead any warning fails this run. NB:
# from clean, or a file compiled by an earlier run would not show its warnings again.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build-release --clean-first --parallel --target pimlo-launcher core_tests 2>&1 | tee build-release/build.log
if grep -q 'warning:' build-release/build.log; then
    echo "The Release build warns: $(grep -c 'warning:' build-release/build.log) warnings in build-release/build.log" >&2
    exit 1
fi
(cd build-release && ctest --output-on-failure --timeout 900 --tests-regex '^core_tests$')
echo "== All tests passed"
