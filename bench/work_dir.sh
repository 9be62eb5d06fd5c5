# shellcheck shell=bash
# Sourced by the benchmarks: a scratch directory to work in, and the example server (its pid in
# server_pid) stopped and the directory removed on exit.
work=$(mktemp -d "${TMPDIR:-/tmp}/wsd-bench-XXXXXX")
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit
