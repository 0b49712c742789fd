#!/bin/sh
# A man page renders cleanly at every width from 60 to 100 columns: groff
# warns of nothing, no path, file name, option or command name is broken
# across two lines, and the section headings are the given ones, in order.
#
#   man_test.sh PAGE HEADING...
set -eu
page=$1
shift
want=$(printf '%s\n' "$@")
out=$(mktemp)
trap 'rm -f "$out" "$out.err"' EXIT
fail=0
w=60
while [ $w -le 100 ]; do
    groff -man -Tascii -ww -P-cbou -rLL=${w}n "$page" >"$out" 2>"$out.err"
    if [ -s "$out.err" ]; then
        echo "$page at $w columns: groff warns:"
        cat "$out.err"
        fail=1
    fi
    # A word hyphenated at a line end, put back together: one that names a
    # path, a file, an option or a command must never have been broken.
    broken=$(awk '
        prev != "" && NF > 0 { print prev $1; prev = "" }
        $NF ~ /[[:alnum:]]-$/ { prev = substr($NF, 1, length($NF) - 1) }
    ' "$out" | grep -E '[/.][[:alnum:]]|^-|^(avrprobe|avrdude|ponyser|ATmega32|dialout|PATH|rm)([(),.:;]|$)' || :)
    if [ -n "$broken" ]; then
        echo "$page at $w columns: broken across lines: $broken"
        fail=1
    fi
    got=$(grep -E '^[A-Z][A-Z -]*$' "$out" || :)
    if [ "$got" != "$want" ]; then
        echo "$page at $w columns: section headings are: $(echo "$got" | tr '\n' '|')"
        fail=1
    fi
    w=$((w + 1))
done
exit $fail
