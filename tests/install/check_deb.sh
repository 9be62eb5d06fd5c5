#!/bin/bash
# Builds the .deb and checks its control fields, its contents and that the packaged program runs.
# usage: check_deb.sh CPACK_CONFIG WORK_DIR VERSION MAN_PAGE
# Exits 77 (skipped) where dpkg-dev is not installed.
set -euo pipefail
config=$1
work=$2
version=$3
man_page=$4

if ! command -v dpkg-shlibdeps >/dev/null || ! command -v dpkg-deb >/dev/null; then
    echo "dpkg-dev is not installed: skipping the package check" >&2
    exit 77
fi

rm -rf "$work"
mkdir -p "$work"
if ! timeout 240 cpack -G DEB --config "$config" -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    exit 1
fi
deb=$work/wsd_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || { echo "no $deb; cpack made: $(ls "$work")" >&2; exit 1; }

fail=0
field() { dpkg-deb --field "$deb" "$1"; }
expect_field() {
    local value
    value=$(field "$1")
    [[ $value == "$2" ]] || { echo "$1: '$value', expected '$2'" >&2; fail=1; }
}
expect_field Package wsd
expect_field Version "$version"
expect_field Section net

# Depends is a comma-separated list of "name (>= version)"; compare by package name.
depends=$(field Depends)
for package in libc6 libssl3 libc-ares2 ca-certificates; do
    if ! grep -Eq "(^|, )$package( |,|$)" <<<"$depends"; then
        echo "Depends lacks $package: $depends" >&2
        fail=1
    fi
done

# Files only (directories aside), with their modes and owners.
listing=$(dpkg-deb --contents "$deb")
contents=$(awk '$1 !~ /^d/ { print $1, $2, $NF }' <<<"$listing" | sort -k3)
expected="-rwxr-xr-x root/root ./usr/bin/wsd
-rw-r--r-- root/root ./usr/share/bash-completion/completions/wsd
-rw-r--r-- root/root ./usr/share/doc/wsd/copyright
-rw-r--r-- root/root ./usr/share/man/man1/wsd.1.gz"
if [[ $contents != "$expected" ]]; then
    printf 'package contents:\n%s\nexpected:\n%s\n' "$contents" "$expected" >&2
    fail=1
fi
if grep -q wsd-example-server <<<"$listing"; then
    echo "the package holds the example server" >&2
    fail=1
fi

# The packaged (stripped) program runs, and the packaged man page is the one in the tree.
dpkg-deb -x "$deb" "$work/root"
packaged_version=$(timeout 10 "$work/root/usr/bin/wsd" --version | sed -n 1p) || true
if [[ $packaged_version != "wsd $version" ]]; then
    echo "packaged wsd --version printed '$packaged_version'" >&2
    fail=1
fi
if ! gzip -dc "$work/root/usr/share/man/man1/wsd.1.gz" | cmp -s - "$man_page"; then
    echo "the packaged man page differs from $man_page" >&2
    fail=1
fi
exit $fail
