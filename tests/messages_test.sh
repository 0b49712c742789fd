#!/bin/sh
# Each message that avrprobe prints, and each reason of its own, stands in
# the README and in both man pages as the tool prints it: every fixed piece
# of every text in the built tool (the text between the values it puts in)
# is found there, once the pages' roff escapes are taken out.
#
#   messages_test.sh SOURCE-ROOT AVRPROBE
set -eu
export LC_ALL=C.UTF-8
root=$1 binary=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# shellcheck disable=SC1091 # checked on its own
. "$(dirname "$0")/texts.sh"
tool_texts "$binary" >"$tmp/pieces"
[ -s "$tmp/pieces" ] || { echo "messages_test.sh: no messages found in $binary"; exit 1; }
# What a reader sees of each text, on one line, its line ends as blanks.
unroff "$root/man/avrprobe.1" | tr '\n' ' ' >"$tmp/man-page"
unroff "$root/man/de/avrprobe.1" | tr '\n' ' ' >"$tmp/german-man-page"
tr '\n' ' ' <"$root/README.md" >"$tmp/README.md"
fail=0
while IFS= read -r piece; do
    for doc in "$tmp/README.md" "$tmp/man-page" "$tmp/german-man-page"; do
        grep -q -F -- "$piece" "$doc" || {
            echo "messages_test.sh: not in $(basename "$doc"): \"$piece\""
            fail=1
        }
    done
done <"$tmp/pieces"
exit $fail
