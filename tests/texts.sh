#!/bin/sh
# Sourced by the doc checks: the tool's own texts, taken from the built
# binary, and a page's text as a reader sees it.

# The constant strings in the binary's data with a blank in them (the
# messages, their reasons, the line, the usage and the command lines), cut
# where a value goes in, one a line.
tool_texts() { # tool_texts BINARY
    strings -d -n 8 "$1" | grep ' ' | sed 's/%[-.*0-9]*[a-z]*/\n/g' | awk 'length($0) >= 8' |
        sort -u
}

# A man page without its roff escapes and quotes.
unroff() { # unroff PAGE
    sed 's/\\-/-/g; s/\\%//g; s/\\(dq/"/g; s/\\f[BIRP]//g; s/\\e/\\/g; s/^\.[A-Z]* //; s/" "//g; s/^"//; s/"$//' "$1"
}
