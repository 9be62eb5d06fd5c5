#!/usr/bin/env bash
# Measures -x: one item over 1, 2, 4, 8 and 16 connections, and -x auto, against the example
# server waiting before each answer, as a distant server's round trip would. Builds Release first.
# Usage: bench/connections.sh
#
# Environment: RUNS (measured runs per case, default 3), SIZE (MiB, default 256), SEGMENT (bytes,
# default 65536), PER_ANSWER (segments per answer, default 16), DELAYS (ms, default "0 10 50"),
# CONNECTIONS (default "1 2 4 8 16 auto"), BUILD_DIR (default build-bench), SERVER_THREADS
# (default 16).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-3}
size=${SIZE:-256}
segment=${SEGMENT:-65536}
per_answer=${PER_ANSWER:-16}
delays=${DELAYS:-"0 10 50"}
connections=${CONNECTIONS:-"1 2 4 8 16 auto"}
# The server serves the connections on threads of their own, so that the figures are the client's.
server_threads=${SERVER_THREADS:-16}

# shellcheck source-path=SCRIPTDIR source=common.sh
. "$root/bench/common.sh"

printf '%-8s %4s %10s %9s %9s\n' delay -x seconds MiB/s 'vs -x 1'
for delay in $delays; do
    start_server --sample-size $((size << 20)) --segment-size "$segment" \
        --segments-per-answer "$per_answer" --answer-delay "$delay" --threads "$server_threads" \
        --write-sample sample.bin
    base=
    for x in $connections; do
        times=()
        peak=0
        for _ in $(seq "$runs"); do
            rm -f item.mp4
            /usr/bin/time -f '%e %M' -o time.txt \
                "$wsd" -u "$url" -m item -g https://bench.example -x "$x" >/dev/null
            cmp -s item.mp4 sample.bin || { echo "item.mp4 differs (-x $x)" >&2; exit 1; }
            read -r seconds rss <time.txt
            times+=("$seconds")
            [ "$rss" -gt "$peak" ] && peak=$rss
        done
        seconds=$(printf '%s\n' "${times[@]}" | median)
        [ -z "$base" ] && base=$seconds
        printf '%-8s %4s %10s %9.0f %8.2fx   peak RSS %d MiB\n' "${delay}ms" "$x" "$seconds" \
            "$(echo "$size / $seconds" | bc -l)" "$(echo "$base / $seconds" | bc -l)" \
            $((peak / 1024))
    done
    stop_server
done
echo "seconds: median wall time of $runs runs; vs -x 1: how many times faster than one connection."
