#!/bin/bash
# Installs the build into a fresh prefix and runs the installed program from there.
# usage: check_install.sh BUILD_DIR WORK_DIR BANNER
set -euo pipefail
build=$1
work=$2
banner=$3
prefix=$work/prefix

rm -rf "$work"
mkdir -p "$work"
timeout 120 cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# Exactly the program, its bash completion, its man page and the licence; the example server
# stays behind.
installed=$(cd "$prefix" && find . -type f | sort)
expected=$'./bin/wsd\n./share/bash-completion/completions/wsd\n./share/doc/wsd/copyright\n./share/man/man1/wsd.1'
if [[ $installed != "$expected" ]]; then
    printf 'installed files:\n%s\nexpected:\n%s\n' "$installed" "$expected" >&2
    exit 1
fi

# The first line is the banner; the libraries and features follow.
version=$(timeout 10 "$prefix/bin/wsd" --version | sed -n 1p)
if [[ $version != "$banner" ]]; then
    echo "installed wsd --version printed '$version', expected '$banner'" >&2
    exit 1
fi
if ! timeout 10 "$prefix/bin/wsd" --help >"$work/help.txt"; then
    echo "installed wsd --help failed" >&2
    exit 1
fi
grep -q -- '--uri' "$work/help.txt" || { echo "installed wsd --help printed no options" >&2; exit 1; }
