#!/bin/sh
# Builds wsd, its example server and its tests in Release, in build/. WSD_WERROR=ON in the
# environment (as CI sets it) turns compiler warnings into errors.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DWSD_WERROR="${WSD_WERROR:-OFF}" \
    -DWSD_BUILD_TESTS=ON "$@"
cmake --build build
