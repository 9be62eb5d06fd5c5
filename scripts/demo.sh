#!/bin/sh
# Installs what building wsd and its example server needs, builds those two, and downloads a
# sample from the example server on loopback, showing each command; the sample and the file stay
# in build/demo.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh build
# The tests are left out: they need packages that only ./scripts/test.sh installs.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DWSD_WERROR="${WSD_WERROR:-OFF}" \
    -DWSD_BUILD_TESTS=OFF
cmake --build build --target wsd wsd-example-server

demo=build/demo
rm -rf "$demo"
mkdir -p "$demo"
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    return 0
}
trap cleanup EXIT INT TERM

# Prints a command, then runs it.
show() {
    echo "+ $*"
    "$@"
}

# A sample of 32 MiB, served in 64 KiB segments on a free port.
echo "+ build/tools/wsd-example-server --sample-size 32M --segment-size 64k --write-sample $demo/sample.bin --ready-file $demo/url >$demo/server.log &"
build/tools/wsd-example-server --sample-size 32M --segment-size 64k \
    --write-sample "$demo/sample.bin" --ready-file "$demo/url" >"$demo/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
    [ -s "$demo/url" ] && break
    sleep 0.1
done
url=$(cat "$demo/url")
echo "demo: the server says: $(cat "$demo/server.log")"

cd "$demo"
show ../src/wsd -u "$url" -m demo_item -g https://www.example.org
show cmp sample.bin demo_item.mp4
cd ../..
echo "demo: the sample and the file are in $demo/; to run it again by hand, start the server on a"
echo "demo: port of your choice (it prints the URI it listens on; Ctrl-C stops it) and, in another"
echo "demo: terminal, give that URI to wsd:"
echo "  build/tools/wsd-example-server --sample-size 32M --segment-size 64k --port 8080"
echo "  cd $demo && ../src/wsd -u ws://127.0.0.1:8080/ -m demo_item -g https://www.example.org"
echo "demo: demo_item.mp4 matches the served sample byte for byte"
