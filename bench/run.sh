#!/usr/bin/env bash
# Measures wsd's download against bench/raw_reader.c, a plain C reader of the same bytes, side by
# side on loopback with the example server. Builds Release first. Usage: bench/run.sh
#
# Environment: RUNS (measured runs per program and case, default 5), SIZES (MiB, default
# "256 1024"), SEGMENTS (bytes, default "65536 1048576"), SCHEMES (default "ws wss"),
# BUILD_DIR (default build-bench), WSD (a wsd binary to measure instead of the one built),
# PIPE=1 (instead of the raw reader, measure wsd -o - into a pipe read by cat > /dev/null),
# YARDSTICK=pwrite (instead of the raw reader, which holds the whole file in memory, its build
# that writes through a small buffer with pwrite as it receives),
# WSD_ARGS (more arguments for wsd, such as -c), PIN (default 1: the server on one processor and
# the client on another, so that the scheduler moving either weighs on neither; 0: anywhere).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
sizes=${SIZES:-"256 1024"}
segments=${SEGMENTS:-"65536 1048576"}
schemes=${SCHEMES:-"ws wss"}

# shellcheck source-path=SCRIPTDIR source=common.sh
. "$root/bench/common.sh"
cc -O2 -Wall -Wextra -o "$build/raw_reader" "$root/bench/raw_reader.c" -lssl -lcrypto
cc -O2 -Wall -Wextra -DWRITE_AS_RECEIVED -o "$build/pwrite_reader" "$root/bench/raw_reader.c" \
    -lssl -lcrypto
raw=$build/raw_reader
yardstick=raw
if [ "${YARDSTICK:-}" = pwrite ]; then
    raw=$build/pwrite_reader
    yardstick=pwrite
fi
client_cpu=()
if [ "${PIN:-1}" = 1 ] && [ "$(nproc)" -ge 2 ]; then
    server_prefix=(taskset -c 0)
    client_cpu=(taskset -c 1)
fi

ticks_per_second=$(getconf CLK_TCK)

cpu_ticks() { # user + system time of a process, in clock ticks
    local fields
    read -ra fields <"/proc/$1/stat"
    echo $((fields[13] + fields[14]))
}

# One download: appends "seconds peak_rss_kib server_ticks" to $1.log and checks the file.
measure() {
    local who=$1 url=$2 output
    shift 2
    [ "$who" = wsd ] && output=item.mp4 || output=raw.mp4
    rm -f "$output"
    local ticks_before start
    ticks_before=$(cpu_ticks "$server_pid")
    start=$EPOCHREALTIME
    if [ "$who" = wsd ]; then
        # shellcheck disable=SC2086 # the arguments are meant to split
        /usr/bin/time -f %M -o rss "${client_cpu[@]}" "$wsd" -u "$url" -m item \
            -g http://localhost ${WSD_ARGS:-} >/dev/null
    elif [ -n "${PIPE:-}" ]; then
        /usr/bin/time -f %M -o rss "${client_cpu[@]}" "$wsd" -u "$url" -m item \
            -g http://localhost -o - 2>/dev/null | cat >/dev/null
    else
        /usr/bin/time -f %M -o rss "${client_cpu[@]}" "$raw" "$url" item "$output"
    fi
    local end ticks_after
    end=$EPOCHREALTIME
    ticks_after=$(cpu_ticks "$server_pid")
    # The pipe's bytes are checked once, unmeasured, before the runs.
    if [ -z "${PIPE:-}" ] || [ "$who" = wsd ]; then
        cmp -s "$output" sample.bin || { echo "$who: $output differs from the sample" >&2; exit 1; }
        rm -f "$output"
    fi
    echo "$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }') $(tail -n 1 rss)" \
        "$((ticks_after - ticks_before))" >>"$who.log"
}

[ -n "${PIPE:-}" ] && yardstick=pipe
printf '%-28s %9s %9s %7s %7s %9s %8s %8s %9s\n' case "wsd MiB/s" "$yardstick MiB/s" "wsd/$yardstick" \
    paired "wsd RSS" RSS/file "server" "$yardstick RSS"
ratios=()
paired_ratios=()
for mib in $sizes; do
    bytes=$((mib << 20))
    for segment in $segments; do
        for per_answer in all 16; do
            [ "$per_answer" = all ] && count=$(((bytes + segment - 1) / segment)) || count=$per_answer
            for scheme in $schemes; do
                tls=()
                [ "$scheme" = wss ] && tls=(--tls)
                rm -f sample.bin ./*.log
                start_server --sample-size "$bytes" --segment-size "$segment" \
                    --segments-per-answer "$count" "${tls[@]}" --write-sample sample.bin
                if [ -n "${PIPE:-}" ]; then
                    "$wsd" -u "$url" -m item -g http://localhost -o - 2>/dev/null |
                        cmp -s - sample.bin || { echo "wsd -o -: differs from the sample" >&2; exit 1; }
                fi
                # One unmeasured run each, then alternate which program goes first.
                measure wsd "$url" && measure raw "$url"
                rm -f ./*.log
                for run in $(seq "$runs"); do
                    if [ $((run % 2)) = 1 ]; then
                        measure wsd "$url" && measure raw "$url"
                    else
                        measure raw "$url" && measure wsd "$url"
                    fi
                done
                stop_server
                wsd_s=$(cut -d' ' -f1 wsd.log | median)
                raw_s=$(cut -d' ' -f1 raw.log | median)
                # The two programs of one run ran next to each other: the median of their ratios
                # leaves out what the host did between runs.
                paired=$(paste -d' ' wsd.log raw.log | awk '{ print $1 / $4 }' | median)
                ratio=$(awk -v w="$wsd_s" -v r="$raw_s" 'BEGIN { print w / r }')
                ratios+=("$ratio")
                paired_ratios+=("$paired")
                rss_kib=$(cut -d' ' -f2 wsd.log | sort -n | tail -n 1)
                raw_rss_kib=$(cut -d' ' -f2 raw.log | sort -n | tail -n 1)
                server_ticks=$(awk '{ t += $3 } END { print t }' wsd.log)
                wsd_total_s=$(awk '{ t += $1 } END { print t }' wsd.log)
                awk -v name="$scheme $mib MiB seg $segment x$per_answer" -v mib="$mib" \
                    -v w="$wsd_s" -v r="$raw_s" -v rss="$rss_kib" -v st="$server_ticks" \
                    -v hz="$ticks_per_second" -v wt="$wsd_total_s" -v rr="$raw_rss_kib" \
                    -v ratio="$ratio" -v p="$paired" 'BEGIN {
                        printf "%-28s %9.0f %9.0f %7.2f %7.2f %5.0f MiB %8.3f %7.0f%% %5.0f MiB\n",
                            name, mib / w, mib / r, ratio, p, rss / 1024, rss / 1024 / mib,
                            100 * st / hz / wt, rr / 1024 }'
            done
        done
    done
done
geometric_mean() { awk '{ s += log($1) } END { printf "%.2f", exp(s / NR) }'; }
echo "geometric mean of wsd/$yardstick: $(printf '%s\n' "${ratios[@]}" | geometric_mean)," \
    "paired: $(printf '%s\n' "${paired_ratios[@]}" | geometric_mean)"
echo "MiB/s: file size over the median wall time of $runs runs. RSS: highest peak RSS."
echo "paired: the median, over the runs, of wsd's time over $yardstick's in the same run."
echo "server: the example server's CPU time as a share of wsd's wall time."
