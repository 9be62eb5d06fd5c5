# shellcheck shell=bash disable=SC2034 # what it sets is for the benchmark that sources it
# Sourced by the benchmarks once they have set `root`: builds wsd and the example server for
# Release (in BUILD_DIR, default build-bench; WSD and SERVER name others to measure instead),
# works in a scratch directory removed on exit, and starts and stops the example server.
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWSD_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" wsd wsd-example-server >/dev/null
wsd=${WSD:-$build/src/wsd}
server_bin=${SERVER:-$build/tools/wsd-example-server}

work=$(mktemp -d "${TMPDIR:-/tmp}/wsd-bench-XXXXXX")
server_pid=
# What the server's command line is run under, such as taskset.
server_prefix=()

# Starts the example server with its arguments and waits until it listens; sets url, and
# SSL_CERT_FILE where it speaks TLS.
start_server() {
    rm -f ready
    "${server_prefix[@]}" "$server_bin" --ready-file ready "$@" >server.out 2>server.err &
    server_pid=$!
    for _ in $(seq 600); do [ -s ready ] && break; sleep 0.1; done
    [ -s ready ] || { echo "the example server did not start" >&2; exit 1; }
    url=$(head -n 1 ready)
    if grep -q '^certificate: ' server.out; then
        SSL_CERT_FILE=$(sed -n 's/^certificate: //p' server.out)
        export SSL_CERT_FILE
    fi
}

stop_server() {
    if [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; then
        wait "$server_pid" 2>/dev/null || true
    fi
    server_pid=
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

cleanup() {
    stop_server
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit
