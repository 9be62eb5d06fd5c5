# shellcheck shell=bash disable=SC2154 # the test that sources it sets server, dir and label
# Sourced by the shell tests that run the example server ($server) once `server` is set: a scratch
# folder $work removed on exit with the server stopped, fail() naming the case in $label with the
# logs in $dir, bounded waits, and serve, which starts the server in $dir.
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

# Runs the command in the rest of the arguments until it succeeds, for $1 seconds at most.
await() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

server_is_ready() {
    kill -0 "$server_pid" 2>/dev/null || fail "server exited before it was listening"
    [ -s "$dir/ready" ]
}

# Starts the server with the arguments, writing its sample to $dir/sample.bin. The server writes
# its ready file whole (under another name first). timeout bounds its life, so that every wait for
# it ends; --foreground makes timeout pass a signal on to the server once, not a second time to
# its whole process group.
serve() {
    TMPDIR=$dir timeout --foreground 120 "$server" --write-sample "$dir/sample.bin" \
        --ready-file "$dir/ready" "$@" >"$dir/server.out" 2>"$dir/server.err" &
    server_pid=$!
    await 60 server_is_ready || fail "server did not start listening within 60 s"
}
