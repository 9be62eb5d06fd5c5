#!/bin/sh
# Installs the Debian 12 packages that wsd needs, only those missing: with "build" first, what
# building wsd and its example server needs; otherwise that and what the tests need too.
# Further package names given as arguments join them.
set -eu

packages="g++ cmake ninja-build libboost1.81-dev libboost-url1.81-dev libssl-dev libc-ares-dev
libcli11-dev nlohmann-json3-dev"
if [ "${1:-}" = build ]; then
    shift
else
    packages="$packages libgtest-dev libgmock-dev ca-certificates openssl groff-base mandoc
dpkg-dev file clang-format shellcheck tinyproxy microsocks python3-websockets"
fi
packages="$packages $*"

missing=""
for package in $packages; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing:$missing; run this as root or install them" >&2
    exit 1
fi
echo "setup: installing$missing"
apt-get update -q
# shellcheck disable=SC2086 # the list is meant to split
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
