#!/bin/sh
# Checks what the tasks of a shared list left in one folder: each item of LIST saved once as
# ITEM.mp4 with the bytes of SAMPLE, nothing else there but ARCHIVE (in FOLDER), which holds the key
# "URI ITEM" of each item once. Prints the count.
# Usage: check_saved.sh FOLDER ARCHIVE URI LIST SAMPLE
set -eu
folder=$1 archive=$2 uri=$3 list=$4 sample=$5

fail() {
    echo "check: $*" >&2
    exit 1
}

count=0
while read -r item; do
    cmp -s "$sample" "$folder/$item.mp4" || fail "$item.mp4 is missing or differs from the sample"
    count=$((count + 1))
done <"$list"
[ "$count" -gt 0 ] || fail "$list lists no item"

found=$(find "$folder" -mindepth 1 ! -name "$(basename "$archive")" | wc -l)
[ "$found" -eq "$count" ] || fail "$folder holds $found files besides the archive, not $count"

duplicates=$(sort "$archive" | uniq -d)
[ -z "$duplicates" ] || fail "keys in the archive more than once: $duplicates"
expected=$(awk -v uri="$uri" '{ print uri " " $0 }' "$list" | sort)
[ "$(sort "$archive")" = "$expected" ] || fail "the archive does not hold the key of each item"
echo "$count items saved once, byte for byte; the archive holds each key once"
