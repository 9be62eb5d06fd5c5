#!/bin/sh
# Installs what is missing, builds, and runs the whole test suite: one short line per test, each
# failure's output, and at the end the tests skipped with their reasons.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
junit=build/test-results.xml
status_file=build/test-status
# CTest pads every name with dots to the longest one; the status first needs no padding, and a
# parameter shown in the name already ("# GetParam() = x") is left out. A passed test's line is cut
# at the terminal's width.
columns=$(stty size 2>/dev/null </dev/tty | cut -d " " -f 2) || true
{
    status=0
    ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600 --output-junit \
        test-results.xml || status=$?
    echo "$status" >"$status_file"
} | awk -v columns="${columns:-100}" '
    /^ +Start +[0-9]+: / { next }
    match($0, /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /) {
        count = $1
        rest = substr($0, RLENGTH + 1)
        if (!match(rest, / \.+ *(\*\*\*)?[A-Za-z ]+ +[0-9.]+ sec$/)) { print; next }
        name = substr(rest, 1, RSTART - 1)
        tail = substr(rest, RSTART)
        sub(/^ \.+ *(\*\*\*)?/, "", tail)
        sub(/ +# GetParam\(\) = .*$/, "", name)
        n = split(tail, words, / +/)
        outcome = words[1]
        for (i = 2; i < n - 1; i++) outcome = outcome " " words[i]
        line = count " " outcome " " words[n - 1] " s " name
        if (outcome == "Passed" && columns > 4 && length(line) > columns)
            line = substr(line, 1, columns - 3) "..."
        print line
        next
    }
    { print }
'
# A skipped test says why on its last line of output, or gtest on the line after "Skipped".
awk '
    function unescape(s) {
        gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
        gsub(/&apos;/, "'"'"'", s); gsub(/&amp;/, "\\&", s)
        return s
    }
    /<testcase / { name = $0; sub(/^.*<testcase name="/, "", name); sub(/".*$/, "", name)
                   skipped = 0; reason = ""; after_skip = 0; inside = 0 }
    /<skipped / { skipped = 1 }
    /<system-out>/ { inside = 1; sub(/^.*<system-out>/, "") }
    inside {
        line = $0
        done = sub(/<\/system-out>.*$/, "", line)
        if (after_skip && line != "") { reason = line; after_skip = 0; gtest = 1 }
        else if (line ~ /: Skipped$/) { after_skip = 1 }
        else if (line != "" && !gtest) { reason = line }
        if (done) inside = 0
    }
    /<\/testcase>/ {
        if (skipped) {
            sub(/ +# GetParam\(\) = .*$/, "", name)
            skips = skips "  " unescape(name) ": " unescape(reason) "\n"
            count++
        }
        gtest = 0
    }
    END { if (count) printf "%d tests skipped:\n%s", count, skips }
' "$junit"
exit "$(cat "$status_file")"
