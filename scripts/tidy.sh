#!/bin/sh
# Runs clang-tidy with the checks of .clang-tidy over the sources of src/, tools/ and tests/, from
# the compile commands of build-tidy/ (configured, not built); any finding fails the run.
# Arguments, when given, narrow the sources: regular expressions on their paths.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
./scripts/setup.sh clang-tidy
cmake -S . -B build-tidy -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
[ $# -eq 0 ] && set -- "^$root/(src|tools|tests)/"
log=build-tidy/tidy.log
status=0
run-clang-tidy -p build-tidy -j "$(nproc)" -quiet -header-filter "^$root/(src|tools|tests)/" \
    "$@" >"$log" 2>&1 || status=$?
# run-clang-tidy asks for colours whatever the output is; shown are the findings, not each
# command line and count of warnings from outside the sources.
sed 's/\x1b\[[0-9;]*m//g' "$log" >"$log.plain"
grep -vE '^clang-tidy(-[0-9]+)? |^[0-9]+ warnings? generated\.$' "$log.plain" || true
# A header's finding comes once for each source that includes it.
findings=$(grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error): ' "$log.plain" |
    sed -E 's/^([^:]+:[0-9]+):[0-9]+: [a-z]+: .*\[([a-z0-9.-]+)(,-warnings-as-errors)?\]$/\1 \2/' |
    sort -u)
if [ -n "$findings" ]; then
    echo "tidy: $(echo "$findings" | wc -l) findings:"
    echo "$findings" | sed "s|^$root/||"
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "tidy: run-clang-tidy failed with status $status" >&2
    exit "$status"
fi
echo "tidy: no findings"
