#!/bin/sh
# Every code fence in the Markdown files that git tracks (README.md,
# HACKING.md, bench/README.md, ...) stands on a line of its own and
# closes: an opening fence of three or more backticks may carry an info
# string, and the closing one, as long at least, nothing but blanks. A
# line that starts with a fence inside a code block and has text after it
# does not close the block (CommonMark), so what follows is swallowed into
# a code block: said with its line, as is a block still open at the end.
#
#   markdown_test.sh SOURCE-ROOT [FILE...]
set -eu
root=$1
shift
cd "$root"
if [ $# -eq 0 ]; then
    files=$(git ls-files -- '*.md' 2>/dev/null) || files=$(find . -name '*.md' ! -path './build/*')
    [ -n "$files" ] || { echo "markdown_test.sh: no Markdown files in $root"; exit 1; }
    # shellcheck disable=SC2086 # one name a line, none with a blank
    set -- $files
fi
awk '
    function fail(file, at, what) {
        printf "markdown_test.sh: %s:%d: %s\n", file, at, what
        bad = 1
    }
    FNR == 1 {
        if (open) fail(file, opened, "this code fence does not close")
        open = 0
        file = FILENAME
    }
    {
        line = $0
        sub(/^[ \t]+/, "", line)
        if (!match(line, /^```+/)) next
        fence = RLENGTH
        rest = substr(line, fence + 1)
        if (!open) {
            if (rest ~ /`/) fail(file, FNR, "text with a backtick after a code fence: not a fence")
            else { open = fence; opened = FNR }
        } else if (fence >= open) {
            if (rest ~ /^[ \t]*$/) open = 0
            else fail(file, FNR, "text after a closing code fence, which then does not close")
        }
    }
    END {
        if (open) fail(file, opened, "this code fence does not close")
        exit bad
    }' "$@"
