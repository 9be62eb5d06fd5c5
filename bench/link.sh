#!/usr/bin/env bash
# Measures -x over a real link with a round trip and a rate of its own: wsd in one network
# namespace, the example server in another, joined through a third by bridges, the link running
# through a VDE hub and a wirefilter that delays each frame by half the round trip and caps the
# rate. The ceiling of each cell is the link's own payload rate by iperf3 -R -P 4, and its "iperf3
# cold" row what iperf3 -R -P 4 -n takes for the item's size from a cold start. Builds Release
# first; needs root. Usage: bench/link.sh
#
# Environment: RUNS (measured runs per case, default 3), RTTS (even ms, default "20 80"), RATES
# (Mbit/s, default "400 100"), MIB_PER_100MBIT (the item's size per 100 Mbit/s of the rate, default
# 64: 256 MiB at 400), SEGMENT (bytes, default 65536), PER_ANSWER (segments per answer, default 16),
# CONNECTIONS (default "1 4 8 16"; "auto" and two mirrors follow where this wsd takes them),
# JITTER (ms added or taken at random to each frame's delay, default 0), CONGESTION (the TCP
# congestion control inside the namespaces, default as they have it), IPERF_SECONDS (default 10),
# RUN_LIMIT (seconds one download may take, default 300), BUILD_DIR (default build-bench),
# WSD (a wsd binary to measure instead of the one built), SERVER (the same for the server),
# SERVER_THREADS (default 16).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-3}
rtts=${RTTS:-"20 80"}
rates=${RATES:-"400 100"}
mib_per_100mbit=${MIB_PER_100MBIT:-64}
segment=${SEGMENT:-65536}
per_answer=${PER_ANSWER:-16}
connections=${CONNECTIONS:-"1 4 8 16"}
jitter=${JITTER:-0}
iperf_seconds=${IPERF_SECONDS:-10}
run_limit=${RUN_LIMIT:-300}
server_threads=${SERVER_THREADS:-16}

[ "$(id -u)" = 0 ] || { echo "bench/link.sh needs root, for network namespaces" >&2; exit 1; }
[ -c /dev/net/tun ] || { echo "bench/link.sh needs /dev/net/tun" >&2; exit 1; }
missing=()
{ command -v vde_switch && command -v wirefilter; } >/dev/null || missing+=(vde2)
command -v iperf3 >/dev/null || missing+=(iperf3)
command -v ping >/dev/null || missing+=(iputils-ping)
if [ "${#missing[@]}" -gt 0 ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# shellcheck source-path=SCRIPTDIR source=common.sh
. "$root/bench/common.sh"

# The namespaces' own addresses: link L joins the client's 10.77.L.1 to a server's 10.77.L.2,
# link 1 to the main server, link 2 to the mirror behind a link half as fast.
ns_prefix=wsd-link-$$
client_ns=$ns_prefix-client
middle_ns=$ns_prefix-middle
namespaces=()
server_namespaces=()
pidfiles=()
# The mirror's server, and the main one while the mirror's starts.
mirror_pid=
held_pid=

teardown() {
    set +e
    local file pid
    for file in "${pidfiles[@]}"; do
        pid=$(cat "$file" 2>/dev/null) && stop_group "$pid"
    done
    for pid in "$mirror_pid" "$held_pid"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    stop_server
    for ns in "${namespaces[@]}"; do
        ip netns delete "$ns" 2>/dev/null
    done
    cleanup
}
# Stops a daemon, which leads a process group of its own, and waits up to 10 s until it is gone.
stop_group() {
    kill -- "-$1" 2>/dev/null || kill "$1" 2>/dev/null || return 0
    for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
    kill -KILL -- "-$1" 2>/dev/null
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

in_ns() { # NS COMMAND...: runs the command in the namespace
    local ns=$1
    shift
    ip netns exec "$ns" "$@"
}

make_ns() {
    ip netns add "$1"
    namespaces+=("$1")
    in_ns "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    [ -n "${CONGESTION:-}" ] && in_ns "$1" sysctl -qw net.ipv4.tcp_congestion_control="$CONGESTION"
    ip -n "$1" link set lo up
}

wait_for() { # WHAT COMMAND...: waits up to 10 s until the command succeeds
    local what=$1
    shift
    for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return; sleep 0.1; done
    echo "$what did not come up" >&2
    exit 1
}

tcp_settings() { # NS: the TCP settings that the namespace's connections use
    in_ns "$1" sysctl -n net.ipv4.tcp_congestion_control net.ipv4.tcp_rmem net.ipv4.tcp_wmem |
        paste -sd ' ' |
        awk '{ printf "%s, tcp_rmem %s %s %s, tcp_wmem %s %s %s", $1, $2, $3, $4, $5, $6, $7 }'
}

# Link L: the client's veth on bridge client-L with the hub's tap, the wirefilter's tap on bridge
# server-L with the server's veth. The hub stays; each cell starts the link's wirefilter anew.
make_link() {
    local l=$1 ns=$ns_prefix-server$1
    make_ns "$ns"
    server_namespaces+=("$ns")
    ip link add "c$l" netns "$client_ns" address "02:77:00:00:0$l:01" type veth \
        peer name "mc$l" netns "$middle_ns"
    ip link add "s$l" netns "$ns" address "02:77:00:00:0$l:02" type veth \
        peer name "ms$l" netns "$middle_ns"
    in_ns "$middle_ns" vde_switch --daemon --hub --tap "ta$l" --sock "$work/hub$l" \
        --pidfile "$work/hub$l.pid"
    pidfiles+=("$work/hub$l.pid")
    wait_for "the hub of link $l" ip -n "$middle_ns" link show "ta$l"
    ip -n "$middle_ns" link add "client$l" type bridge
    ip -n "$middle_ns" link add "server$l" type bridge
    ip -n "$middle_ns" link set "mc$l" master "client$l"
    ip -n "$middle_ns" link set "ta$l" master "client$l"
    ip -n "$middle_ns" link set "ms$l" master "server$l"
    local dev
    for dev in "client$l" "server$l" "mc$l" "ms$l" "ta$l"; do
        ip -n "$middle_ns" link set "$dev" up
    done
    ip -n "$client_ns" addr add "10.77.$l.1/24" dev "c$l"
    ip -n "$client_ns" link set "c$l" up
    ip -n "$ns" addr add "10.77.$l.2/24" dev "s$l"
    ip -n "$ns" link set "s$l" up
    # No ARP across the link: a lost or late answer would weigh on the figures.
    ip -n "$client_ns" neigh replace "10.77.$l.2" lladdr "02:77:00:00:0$l:02" dev "c$l" \
        nud permanent
    ip -n "$ns" neigh replace "10.77.$l.1" lladdr "02:77:00:00:0$l:01" dev "s$l" nud permanent
    in_ns "$ns" iperf3 -s -D -B "10.77.$l.2" --pidfile "$work/iperf$l.pid"
    pidfiles+=("$work/iperf$l.pid")
    wait_for "iperf3 on link $l" listening "$ns" 5201
}

listening() { # NS PORT: whether something listens on the port there
    in_ns "$1" ss -Hltn "sport = :$2" | grep -q .
}

# LINK RTT_MS MBIT_S: (re)starts the link's wirefilter, each way half the round trip.
shape_link() {
    local l=$1 delay=$(($2 / 2)) bytes_per_second=$(($3 * 125000))
    stop_link "$l"
    [ "$jitter" != 0 ] && delay=$delay+$jitter
    in_ns "$middle_ns" wirefilter --daemon --pidfile "$work/filter$l.pid" \
        -v "$work/hub$l:tap://tb$l" -d "$delay" -b "$bytes_per_second" </dev/null
    pidfiles+=("$work/filter$l.pid")
    wait_for "the wirefilter of link $l" ip -n "$middle_ns" link show "tb$l"
    ip -n "$middle_ns" link set "tb$l" master "server$l"
    ip -n "$middle_ns" link set "tb$l" up
    wait_for "link $l" in_ns "$client_ns" ping -c 1 -W 1 "10.77.$l.2"
}

stop_link() {
    local file=$work/filter$1.pid pid
    [ -s "$file" ] || return 0
    stop_group "$(cat "$file")"
    rm -f "$file"
}

round_trip() { # LINK: the mean round trip of 5 pings, ms
    in_ns "$client_ns" ping -q -c 5 -i 0.2 "10.77.$1.2" | awk -F/ '/^rtt/ { print $5 }'
}

ceiling() { # LINK: the link's payload rate by iperf3 -R -P 4, MiB/s
    in_ns "$client_ns" timeout $((iperf_seconds + 30)) iperf3 -c "10.77.$1.2" -R -P 4 \
        -t "$iperf_seconds" -f k |
        awk '/SUM.*receiver/ { printf "%.1f", $6 * 1000 / 8 / 1048576; found = 1 }
            END { if (!found) { print "iperf3 gave no rate" > "/dev/stderr"; exit 1 } }'
}

# LINK MIB: the seconds iperf3 -R -P 4 takes for MIB from its streams' start, slow start included
# (its own connections and exchanges before and after not): what a transfer of the item's size
# from a cold start can take at best.
cold_transfer() {
    in_ns "$client_ns" timeout 300 iperf3 -c "10.77.$1.2" -R -P 4 -n "${2}M" -f k |
        awk '/SUM.*receiver/ { split($2, span, "-"); printf "%.2f", span[2]; found = 1 }
            END { if (!found) { print "iperf3 gave no time" > "/dev/stderr"; exit 1 } }'
}

# The TCP segments that the servers have sent, and sent again, so far.
tcp_counts() {
    local ns
    for ns in "${server_namespaces[@]}"; do in_ns "$ns" cat /proc/net/snmp; done |
        awk '$1 == "Tcp:" && $2 ~ /^[A-Za-z]/ { for (i = 2; i <= NF; i++) at[$i] = i; next }
            $1 == "Tcp:" { sent += $at["OutSegs"]; again += $at["RetransSegs"] }
            END { print sent, again }'
}

resent() { # BEFORE AFTER (of tcp_counts): the share of the segments sent again, %
    awk -v before="$1" -v after="$2" 'BEGIN {
        split(before, b, " "); split(after, a, " ")
        share = 0
        if (a[1] > b[1]) share = 100 * (a[2] - b[2]) / (a[1] - b[1])
        printf "%.2f", share }'
}

# Whether this wsd takes the arguments (its command line refuses others with status 2).
accepts() {
    mkdir -p probe
    local status=0
    (cd probe && in_ns "$client_ns" timeout 10 "$wsd" -m probe -g https://bench.example "$@") \
        >/dev/null 2>&1 || status=$?
    rm -rf probe
    [ "$status" != 2 ]
}

# NAME ARGUMENTS...: downloads item.mp4 RUNS times with the arguments; prints the median seconds.
download() {
    local name=$1 times=() seconds
    shift
    for _ in $(seq "$runs"); do
        rm -f item.mp4
        if ! in_ns "$client_ns" timeout "$run_limit" /usr/bin/time -f %e -o time.txt \
            "$wsd" -m item -g https://bench.example "$@" >/dev/null 2>wsd.err; then
            echo "$name failed:" >&2
            cat wsd.err >&2
            exit 1
        fi
        cmp -s item.mp4 sample.bin || { echo "item.mp4 differs ($name)" >&2; exit 1; }
        seconds=$(tail -n 1 time.txt)
        times+=("$seconds")
    done
    printf '%s\n' "${times[@]}" | median
}

# NAME CEILING ARGUMENTS...: one row of the table, the cell's in rtt, rate and size.
row() {
    local name=$1 top=$2 seconds before
    shift 2
    before=$(tcp_counts)
    seconds=$(download "$name" "$@")
    awk -v rtt="$rtt" -v rate="$rate" -v size="$size" -v name="$name" -v s="$seconds" \
        -v c="$top" -v resent="$(resent "$before" "$(tcp_counts)")" 'BEGIN {
        printf "%-6s %-9s %5s  %-16s %8.2f %8.1f %9.1f %6.0f%% %6.2f%%\n",
            rtt "ms", rate "Mbit/s", size, name, s, size / s, c, 100 * size / s / c, resent }'
}

make_ns "$client_ns"
make_ns "$middle_ns"
make_link 1
clients=()
for x in $connections; do clients+=("$x"); done
if accepts -u ws://127.0.0.1:1 -x auto; then
    clients+=(auto)
else
    echo "note: this wsd does not take -x auto; its rows are left out"
fi
mirrors=0
if accepts -u ws://127.0.0.1:1 -u ws://127.0.0.1:2 -x 8; then
    mirrors=1
    make_link 2
else
    echo "note: this wsd does not take -u twice; the rows of two mirrors are left out"
fi

delay_text=RTT/2
[ "$jitter" != 0 ] && delay_text+=+$jitter
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), kernel $(uname -r), wsd: $wsd"
echo "client TCP: congestion control $(tcp_settings "$client_ns")"
echo "server TCP: congestion control $(tcp_settings "$ns_prefix-server1")"
echo "links: wirefilter -d $delay_text -b RATE; $segment-byte segments, $per_answer per answer;" \
    "medians of $runs runs; share: of the iperf3 -R -P 4 ceiling"
printf '%-6s %-9s %5s  %-16s %8s %8s %9s %7s %7s\n' rtt rate MiB client seconds MiB/s ceiling \
    share resent
for rtt in $rtts; do
    for rate in $rates; do
        size=$((rate * mib_per_100mbit / 100))
        # The round trips are measured on the idle links, before iperf3 fills their queues.
        shape_link 1 "$rtt" "$rate"
        note="# round trip by ping: $(round_trip 1) ms"
        if [ "$mirrors" = 1 ]; then
            shape_link 2 "$rtt" $((rate / 2))
            note+=", the half link's $(round_trip 2) ms"
        fi
        before=$(tcp_counts)
        [ "$mirrors" = 1 ] && slow_top=$(ceiling 2)
        top=$(ceiling 1)
        note+="; iperf3 resent $(resent "$before" "$(tcp_counts)")% of its segments"
        echo "$note"
        cold=$(cold_transfer 1 "$size")
        awk -v rtt="$rtt" -v rate="$rate" -v size="$size" -v s="$cold" -v c="$top" 'BEGIN {
            printf "%-6s %-9s %5s  %-16s %8.2f %8.1f %9.1f %6.0f%%\n",
                rtt "ms", rate "Mbit/s", size, "iperf3 cold", s, size / s, c, 100 * size / s / c }'
        server_prefix=(ip netns exec "$ns_prefix-server1")
        start_server --host 10.77.1.2 --sample-size $((size << 20)) --segment-size "$segment" \
            --segments-per-answer "$per_answer" --threads "$server_threads" \
            --write-sample sample.bin
        for x in "${clients[@]}"; do
            row "-x $x" "$top" -u "$url" -x "$x"
        done
        if [ "$mirrors" = 1 ]; then
            main_url=$url
            held_pid=$server_pid
            server_prefix=(ip netns exec "$ns_prefix-server2")
            start_server --host 10.77.2.2 --file sample.bin --segment-size "$segment" \
                --segments-per-answer "$per_answer" --threads "$server_threads"
            mirror_pid=$server_pid
            server_pid=$held_pid
            held_pid=
            row "-x 8 half alone" "$slow_top" -u "$url" -x 8
            row "-x 8 two mirrors" "$(awk -v a="$top" -v b="$slow_top" 'BEGIN { print a + b }')" \
                -u "$main_url" -u "$url" -x 8
            kill "$mirror_pid"
            wait "$mirror_pid" 2>/dev/null || true
            mirror_pid=
        fi
        stop_server
    done
done
echo "ceiling: MiB/s of iperf3 -R -P 4 for ${iperf_seconds} s on the same link (for two mirrors," \
    "both links'); the half link has half the rate and the same round trip; resent: the share of" \
    "the servers' TCP segments sent again."
