#!/bin/sh
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/ (or, given
# `thread`, with ThreadSanitizer in build-tsan/: scripts/tsan.sh) and runs the test suite there;
# any sanitizer report fails a test, since the report comes on stderr and the run ends with
# status 86. WSD_WERROR=ON turns compiler warnings into errors.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh clang libclang-rt-14-dev
build=build-asan sanitizers=ON without_randomization=""
if [ "${1:-}" = thread ]; then
    build=build-tsan sanitizers=thread
    # The ThreadSanitizer of clang 14 cannot lay out its shadow memory once the kernel randomizes
    # more than 28 bits of mmap addresses; without randomization it can.
    if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
        without_randomization="setarch $(uname -m) -R"
    fi
fi
# clang, since GCC takes many minutes over each Beast unit with both sanitizers at -O2.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DWSD_SANITIZE="$sanitizers" -DWSD_WERROR="${WSD_WERROR:-OFF}"
cmake --build "$build"
export ASAN_OPTIONS="exitcode=86:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="exitcode=86:halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="exitcode=86:second_deadlock_stack=1"
$without_randomization ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900
