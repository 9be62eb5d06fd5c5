#!/bin/bash
# Lints the man page with every roff linter present; any message at all fails.
# usage: lint_man_page.sh MAN_PAGE
set -euo pipefail
page=$1
linted=0

# What a linter prints is the verdict: groff exits 0 after its warnings.
lint() {
    local messages status=0
    messages=$(timeout 30 "$@" 2>&1) || status=$?
    if ((status == 124)); then
        echo "$* took longer than 30 s" >&2
        exit 1
    fi
    if [[ -n $messages ]]; then
        printf '%s:\n%s\n' "$*" "$messages" >&2
        exit 1
    fi
    linted=1
}

if command -v mandoc >/dev/null; then
    lint mandoc -T lint -W style "$page"
fi
if command -v groff >/dev/null; then
    lint groff -man -ww -z "$page"
fi
if ((linted == 0)); then
    echo "neither mandoc nor groff is installed: install mandoc or groff-base" >&2
    exit 1
fi
