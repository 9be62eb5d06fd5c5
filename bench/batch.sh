#!/usr/bin/env bash
# Measures many items in one run against the example server over wss:// on loopback: ITEMS items of
# 64 KiB by `wsd -i LIST -j 1` against a shell loop of one wsd per item; `-j 8` against `-j 1`
# with the server waiting DELAY ms before each answer; and the peak memory of `-j 8` with 8 items
# of BIG_MIB MiB. Builds Release first. Usage: bench/batch.sh
#
# Environment: ITEMS (default 1000), DELAY (ms, default 10), DELAYED_ITEMS (default ITEMS),
# BIG_MIB (default 1024; 0 leaves the memory case out), BUILD_DIR (default build-bench),
# SERVER_THREADS (default 8).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
items=${ITEMS:-1000}
delay=${DELAY:-10}
delayed_items=${DELAYED_ITEMS:-$items}
big_mib=${BIG_MIB:-1024}
# The server serves the connections on threads of their own, so that the figures are the client's.
server_threads=${SERVER_THREADS:-8}

# shellcheck source-path=SCRIPTDIR source=common.sh
. "$root/bench/common.sh"

# The seconds a command takes.
seconds() {
    local start=$EPOCHREALTIME
    "$@"
    awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.2f", e - s }'
}

list_of() { # N: a list of N items
    seq -f 'item_%g' 0 $(($1 - 1))
}

fresh_dir() {
    rm -rf out && mkdir out
}

loop_one_per_item() {
    local item
    while read -r item; do
        "$wsd" -u "$url" -m "$item" -g http://localhost -o out/ >/dev/null
    done <list
}

one_run() {
    "$wsd" -u "$url" -g http://localhost -i list -o out/ "$@" >/dev/null
}

# 1. One process for every item (resumed TLS, one name lookup) against a process per item.
start_server --tls --threads "$server_threads" --sample-size 65536
list_of "$items" >list
fresh_dir
loop_s=$(seconds loop_one_per_item)
[ "$(find out -name '*.mp4' | wc -l)" = "$items" ] || { echo "the loop missed items" >&2; exit 1; }
fresh_dir
batch_s=$(seconds one_run -j 1)
[ "$(find out -name '*.mp4' | wc -l)" = "$items" ] || { echo "-i missed items" >&2; exit 1; }
stop_server
printf '%-44s %8s s\n' "$items x 64 KiB wss, a wsd per item (loop)" "$loop_s"
printf '%-44s %8s s  (%.1fx faster)\n' "$items x 64 KiB wss, -i -j 1" "$batch_s" \
    "$(awk -v a="$loop_s" -v b="$batch_s" 'BEGIN { print a / b }')"

# 2. Items side by side while each answer waits: -j 8 against -j 1.
start_server --tls --threads "$server_threads" --sample-size 65536 --answer-delay "$delay"
list_of "$delayed_items" >list
fresh_dir
one_s=$(seconds one_run -j 1)
fresh_dir
eight_s=$(seconds one_run -j 8)
stop_server
printf '%-44s %8s s\n' "$delayed_items x 64 KiB wss, ${delay} ms per answer, -j 1" "$one_s"
printf '%-44s %8s s  (%.1fx faster)\n' "$delayed_items x 64 KiB wss, ${delay} ms per answer, -j 8" \
    "$eight_s" "$(awk -v a="$one_s" -v b="$eight_s" 'BEGIN { print a / b }')"

# 3. Peak memory of 8 large items at once.
if [ "$big_mib" -gt 0 ]; then
    start_server --tls --threads "$server_threads" --sample-size $((big_mib << 20)) --segment-size 1048576
    list_of 8 >list
    fresh_dir
    /usr/bin/time -f %M -o rss "$wsd" -u "$url" -g http://localhost -i list -o out/ -j 8 \
        >/dev/null
    stop_server
    printf '%-44s %8.0f MiB peak RSS\n' "8 x $big_mib MiB wss, -j 8" \
        "$(awk '{ print $1 / 1024 }' rss)"
fi
