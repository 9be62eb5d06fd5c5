#!/bin/bash
# Downloads a generated sample from wsd-example-server with the built wsd, over ws:// and wss://,
# and compares the saved file with the bytes the server wrote out.
# Usage: example_server_smoke.sh WSD WSD_EXAMPLE_SERVER
set -euo pipefail

wsd=$(realpath "$1")
server=$(realpath "$2")
work=$(mktemp -d)
server_pid=

cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL ($label): $*" >&2
    for log in "$dir"/*.out "$dir"/*.err; do
        [ -f "$log" ] && sed "s|^|  $(basename "$log"): |" "$log" >&2
    done
    exit 1
}

start_server() {
    TMPDIR=$dir timeout 60 "$server" --sample-size 3000000 --segment-size 65536 \
        --write-sample "$dir/sample.bin" --ready-file "$dir/ready" "$@" \
        >"$dir/server.out" 2>"$dir/server.err" &
    server_pid=$!
    for _ in $(seq 100); do
        [ -s "$dir/ready" ] && return
        sleep 0.1
    done
    fail "server did not start listening within 10 s"
}

# Runs wsd in $dir against the server started there; the rest of the arguments go to env.
download() {
    status=0
    (cd "$dir" && timeout 60 env "$@" "$wsd" -u "$(cat ready)" -m sample_1 -g https://example.org \
        >wsd.out 2>wsd.err) || status=$?
    [ "$status" -eq 0 ] || fail "wsd exited with status $status"
    cmp "$dir/sample_1.mp4" "$dir/sample.bin" || fail "saved file differs from the served sample"
    tail -n 1 "$dir/wsd.out" | grep -qx "saved as sample_1.mp4" || fail "no 'saved as' line"
}

# Over ws://, then stopped with SIGTERM, which must end the server cleanly.
label=ws
dir=$work/$label
mkdir "$dir"
start_server
grep -qx "listening on $(cat "$dir/ready")" "$dir/server.out" || fail "no 'listening on' line"
download
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
[ "$status" -eq 0 ] || fail "server exited with status $status after SIGTERM"
echo "$label: ok"

# Over wss:// with a generated certificate, trusted through SSL_CERT_FILE; --once ends the server.
label=wss
dir=$work/$label
mkdir "$dir"
start_server --tls --once
certificate=$(sed -n 's/^certificate: //p' "$dir/server.out")
[ -f "$certificate" ] || fail "no generated certificate announced"
download SSL_CERT_FILE="$certificate"
status=0
wait "$server_pid" || status=$?
server_pid=
[ "$status" -eq 0 ] || fail "server exited with status $status after its one connection"
[ ! -e "$(dirname "$certificate")" ] || fail "server left its certificate folder behind"
echo "$label: ok"
