#!/bin/sh
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/ and runs
# the test suite there; any sanitizer report fails a test, since the report comes on stderr
# and the run ends with status 86. WSD_WERROR=ON turns compiler warnings into errors.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh clang libclang-rt-14-dev
# clang, since GCC takes many minutes over each Beast unit with both sanitizers at -O2.
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DWSD_SANITIZE=ON -DWSD_WERROR="${WSD_WERROR:-OFF}"
cmake --build build-asan
export ASAN_OPTIONS="exitcode=86:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="exitcode=86:halt_on_error=1:print_stacktrace=1"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --timeout 900
