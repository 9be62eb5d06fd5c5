#!/bin/bash
# Checks that the man page, the README and the bash completion keep up with the program's options
# and version.
# usage: check_documented_options.sh WSD MAN_PAGE README COMPLETION
set -euo pipefail
wsd=$1
man_page=$2
readme=$3
completion=$4

# The option column of the help text: "  -u,--uri URI   description" gives -u and --uri.
help_options=$(timeout 10 "$wsd" --help | sed -n '/^Options:/,$p' |
    awk '/^  -/ { gsub(",", " ", $1); print $1 }' | tr ' ' '\n' | sort -u)
if [[ -z $help_options ]]; then
    echo "found no options in the output of $wsd --help" >&2
    exit 1
fi

# roff writes a minus as \- and switches fonts with \fX; read the page without them.
man_text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$man_page")
readme_text=$(cat "$readme")

fail=0
mentions() { grep -Eq -- "(^|[^[:alnum:]_-])$2([^[:alnum:]_-]|$)" <<<"$1"; }
for option in $help_options; do
    mentions "$man_text" "$option" || { echo "$man_page does not mention $option" >&2; fail=1; }
    mentions "$readme_text" "$option" || { echo "$readme does not mention $option" >&2; fail=1; }
done

# Every option the man page lists under OPTIONS (the tags after .TP) is one the program has.
man_options=$(awk '/^\.SH/ { in_options = ($2 == "OPTIONS") }
                   in_options && tagged { print; tagged = 0 }
                   in_options && /^\.TP/ { tagged = 1 }' <<<"$man_text" |
    grep -Eo -- '(^|[ ,"])--?[[:alnum:]][[:alnum:]_-]*' | tr -d ' ,"' | sort -u) || true
if [[ -z $man_options ]]; then
    echo "found no options under OPTIONS in $man_page" >&2
    fail=1
fi
for option in $man_options; do
    grep -qxF -- "$option" <<<"$help_options" ||
        { echo "$man_page lists $option, which wsd --help does not" >&2; fail=1; }
done

# The completion offers exactly the options of the help text: its list runs from options=" to
# the closing quote.
completion_options=$(sed -n '/options="/,/"/p' "$completion" | grep -Eo -- '(^|[ "])--?[[:alnum:]][[:alnum:]_-]*' |
    tr -d ' "' | sort -u)
if [[ $completion_options != "$help_options" ]]; then
    echo "the options in $completion differ from those of $wsd --help:" >&2
    diff <(echo "$help_options") <(echo "$completion_options") >&2 || true
    fail=1
fi

# The page's title line names the version that --version prints.
banner=$(timeout 10 "$wsd" --version | sed -n 1p)
if ! grep -qF "\"$banner\"" <<<"$(head -n 1 "$man_page")"; then
    echo "the title line of $man_page does not name \"$banner\"" >&2
    fail=1
fi
exit $fail
