#!/bin/sh
# A man page renders cleanly at every width from 60 to 100 columns: groff
# warns of nothing, no path, file name, option or command name is broken
# across two lines, no line of the tool's messages has a blank stretched by
# justification, and the section headings are the given ones, in order.
# Its NAME line fits whole in the 80 columns of a whatis listing.
#
#   man_test.sh PAGE HEADING...
set -eu
export LC_ALL=C.UTF-8
page=$1
shift
want=$(printf '%s\n' "$@")
out=$(mktemp)
trap 'rm -f "$out" "$out.err"' EXIT
fail=0
w=60
while [ $w -le 100 ]; do
    groff -k -man -Tutf8 -ww -P-cbou -rLL=${w}n "$page" >"$out" 2>"$out.err"
    if [ -s "$out.err" ]; then
        echo "$page at $w columns: groff warns:"
        cat "$out.err"
        fail=1
    fi
    # A word hyphenated at a line end (with - or U+2010), put back together:
    # one that names a path, a file, an option or a command must never have
    # been broken.
    broken=$(awk '
        prev != "" && NF > 0 { print prev $1; prev = "" }
        $NF ~ /[[:alnum:]](-|‐)$/ { prev = $NF; sub(/(-|‐)$/, "", prev) }
    ' "$out" | grep -E '[/.][[:alnum:]]|^-|^(avrprobe|avrdude|ponyser|ATmega32|dialout|PATH|rm)([(),.:;]|$)' || :)
    if [ -n "$broken" ]; then
        echo "$page at $w columns: broken across lines: $broken"
        fail=1
    fi
    # A line of one of the tool's messages reads as the tool prints it: no
    # blank stretched to two by justification.
    stretched=$(sed 's/^ *//' "$out" | grep -F 'avrprobe: ' | grep -F '  ' || :)
    if [ -n "$stretched" ]; then
        echo "$page at $w columns: a message line is stretched: $stretched"
        fail=1
    fi
    got=$(grep -E '^[[:upper:]][[:upper:] -]*$' "$out" || :)
    if [ "$got" != "$want" ]; then
        echo "$page at $w columns: section headings are: $(echo "$got" | tr '\n' '|')"
        fail=1
    fi
    w=$((w + 1))
done

# whatis shows "NAME (1)", padded to 20 columns, then " - " and the rest.
if command -v lexgrog >/dev/null; then
    desc=$(lexgrog "$page" | sed -n 's/^[^"]*"[^ ]* - \(.*\)"$/\1/p')
    if [ -z "$desc" ]; then
        echo "$page: lexgrog finds no NAME line"
        fail=1
    elif [ "$(printf '%-20s - %s' 'avrprobe (1)' "$desc" | wc -m)" -gt 80 ]; then
        echo "$page: the NAME line does not fit whole in 80 columns of whatis: $desc"
        fail=1
    fi
fi
exit $fail
