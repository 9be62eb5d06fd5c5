#!/bin/bash
# Downloads a generated sample from wsd-example-server with the built wsd, over ws:// and wss://,
# and compares the saved file with the bytes the server wrote out; then has the server drop the
# connections, and checks that it drops them as told, and that sizes take k, M and G.
# Usage: example_server_smoke.sh WSD WSD_EXAMPLE_SERVER
set -euo pipefail

wsd=$(realpath "$1")
server=$(realpath "$2")
# shellcheck source-path=SCRIPTDIR source=example_server.sh
. "$(dirname "$0")/example_server.sh"

start_server() {
    serve --sample-size 3000000 --segment-size 65536 "$@"
}

# Waits for the server to end (bounded by its timeout) and checks that it exited with 0.
expect_server_exit() {
    status=0
    wait "$server_pid" || status=$?
    server_pid=
    [ "$status" -eq 0 ] || fail "server exited with status $status $1"
}

# Runs wsd in $dir against the server started there, the rest of the arguments going to env, and
# sets $status.
run_wsd() {
    status=0
    (cd "$dir" && timeout 60 env "$@" "$wsd" -u "$(cat ready)" -m sample_1 -g https://example.org \
        >wsd.out 2>wsd.err) || status=$?
}

download() {
    run_wsd "$@"
    [ "$status" -eq 0 ] || fail "wsd exited with status $status"
    cmp "$dir/sample_1.mp4" "$dir/sample.bin" || fail "saved file differs from the served sample"
    tail -n 1 "$dir/wsd.out" | grep -qx "saved as sample_1.mp4" || fail "no 'saved as' line"
}

# A download the server cuts short: wsd reports the lost connection (status 5) and saves nothing.
cut_download() {
    run_wsd "$@"
    [ "$status" -eq 5 ] || fail "wsd exited with status $status, not 5 for a lost connection"
    [ ! -e "$dir/sample_1.mp4" ] || fail "wsd saved a file from a dropped connection"
}

# The numbers of bytes after which the server says it dropped each connection, one a line.
drops() {
    sed -n 's/^dropped the connection from .* after \([0-9]*\) bytes of answers$/\1/p' \
        "$dir/server.out"
}

dropped() {
    [ "$(drops | wc -l)" -eq "$1" ]
}

# Over ws://, then stopped with SIGTERM, which must end the server cleanly.
label=ws
dir=$work/$label
mkdir "$dir"
start_server
grep -qx "listening on $(cat "$dir/ready")" "$dir/server.out" || fail "no 'listening on' line"
download
kill -TERM "$server_pid"
expect_server_exit "after SIGTERM"
echo "$label: ok"

# Over wss:// with a generated certificate, trusted through SSL_CERT_FILE; --once ends the server.
label=wss
dir=$work/$label
mkdir "$dir"
start_server --tls --once
certificate=$(sed -n 's/^certificate: //p' "$dir/server.out")
[ -f "$certificate" ] || fail "no generated certificate announced"
download SSL_CERT_FILE="$certificate"
expect_server_exit "after its one connection"
[ ! -e "$(dirname "$certificate")" ] || fail "server left its certificate folder behind"
echo "$label: ok"

# --drop-after: every connection ends after exactly that many bytes of segment frames.
label=drop-after
dir=$work/$label
mkdir "$dir"
start_server --drop-after 100000
cut_download
cut_download
await 10 dropped 2 || fail "the server did not report 2 drops"
[ "$(drops | sort -u)" = 100000 ] || fail "drops after other than 100000 bytes: $(drops | tr "\n" " ")"
kill -TERM "$server_pid"
expect_server_exit "after SIGTERM"
echo "$label: ok"

# --drop-randomly over wss://: a number for each connection between 1 and the bound, the same
# numbers again from the same --seed.
label=drop-randomly
dir=$work/$label
mkdir "$dir"
for attempt in first second; do
    start_server --tls --drop-randomly 2000000 --seed 7
    certificate=$(sed -n 's/^certificate: //p' "$dir/server.out")
    cut_download SSL_CERT_FILE="$certificate"
    cut_download SSL_CERT_FILE="$certificate"
    await 10 dropped 2 || fail "the server did not report 2 drops"
    drops >"$dir/$attempt.drops"
    kill -TERM "$server_pid"
    expect_server_exit "after SIGTERM"
    rm "$dir/ready"
done
while read -r bytes; do
    if ! [ "$bytes" -ge 1 ] || ! [ "$bytes" -le 2000000 ]; then
        fail "a drop after $bytes bytes"
    fi
done <"$dir/first.drops"
cmp -s "$dir/first.drops" "$dir/second.drops" || fail "the same seed drew other numbers"
echo "$label: ok"

# Sizes written as wsd takes them: 1M is 2^20 bytes, 16k 2^14; a size that names no amount is
# refused before the server listens.
label=sizes
dir=$work/$label
mkdir "$dir"
serve --sample-size 1M --segment-size 16k --drop-after 64k
[ "$(stat -c %s "$dir/sample.bin")" -eq 1048576 ] || fail "--sample-size 1M served other than 2^20 bytes"
cut_download
await 10 dropped 1 || fail "the server did not report its drop"
[ "$(drops)" = 65536 ] || fail "--drop-after 64k dropped after $(drops) bytes"
kill -TERM "$server_pid"
expect_server_exit "after SIGTERM"
if timeout 10 "$server" --sample-size 2x --port 0 >"$dir/refused.out" 2>&1; then
    fail "--sample-size 2x was taken"
fi
echo "$label: ok"
