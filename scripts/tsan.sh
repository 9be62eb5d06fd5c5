#!/bin/sh
# Builds everything with ThreadSanitizer in build-tsan/ and runs the test suite there; any race
# report fails a test, since the report comes on stderr and the run ends with status 86.
# WSD_WERROR=ON turns compiler warnings into errors.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DWSD_SANITIZE=thread -DWSD_WERROR="${WSD_WERROR:-OFF}"
cmake --build build-tsan
export TSAN_OPTIONS="exitcode=86:second_deadlock_stack=1"
# The ThreadSanitizer of clang 14 cannot lay out its shadow memory once the kernel randomizes
# more than 28 bits of mmap addresses; without randomization it can.
randomize=""
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
    randomize="setarch $(uname -m) -R"
fi
$randomize ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" --timeout 900
