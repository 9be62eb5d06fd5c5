#!/bin/sh
# Installs what is missing, builds, and downloads a sample from the example server on loopback.
set -eu
cd "$(dirname "$0")/.."
repo=$(pwd)
./scripts/setup.sh
./scripts/build.sh

work=$(mktemp -d)
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A sample of 32 MiB, served in 64 KiB segments on a free port.
build/tools/wsd-example-server --sample-size 33554432 --segment-size 65536 \
    --write-sample "$work/sample.bin" --ready-file "$work/url" &
server_pid=$!
for _ in $(seq 100); do
    [ -s "$work/url" ] && break
    sleep 0.1
done
url=$(cat "$work/url")

(cd "$work" && "$repo/build/src/wsd" -u "$url" -m demo_item -g https://www.example.org)
cmp "$work/sample.bin" "$work/demo_item.mp4"
echo "demo: demo_item.mp4 matches the served sample byte for byte"
