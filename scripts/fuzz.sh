#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60) from a copy
# of its seeds kept in tests/fuzz/corpus/ and those that tests/fuzz/make_corpus.sh writes; any
# finding fails the run. WSD_WERROR=ON turns compiler warnings into errors.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWSD_FUZZ=ON \
    -DWSD_WERROR="${WSD_WERROR:-OFF}"
cmake --build build-fuzz
seconds=${FUZZ_SECONDS:-60}
# A copy, since libFuzzer adds what it finds to the corpus it runs from.
corpus=build-fuzz/corpus
rm -rf "$corpus"
mkdir -p "$corpus"
cp -R tests/fuzz/corpus/. "$corpus"
tests/fuzz/make_corpus.sh "$corpus"
for target in \
    amount_fuzz \
    checksum_file_fuzz \
    cookie_file_fuzz \
    header_option_fuzz \
    item_list_fuzz \
    segment_frame_fuzz \
    size_reply_fuzz \
    state_file_fuzz \
    uri_fuzz; do
    echo "fuzz: $target for $seconds s"
    mkdir -p "$corpus/$target"
    "build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="build-fuzz/$target-" "$corpus/$target" 2>&1 |
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==|SUMMARY|.*(ERROR|deadly|crash))' || true
    # libFuzzer leaves an artifact for every finding.
    if ls "build-fuzz/$target-"* >/dev/null 2>&1; then
        echo "fuzz: $target found a failing input" >&2
        exit 1
    fi
done
