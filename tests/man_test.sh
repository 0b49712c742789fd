#!/bin/sh
# The man page renders without a single warning.
set -eu
complaints=$(groff -man -Tascii -ww -z "$1" 2>&1)
if [ -n "$complaints" ]; then
    printf '%s\n' "$complaints"
    exit 1
fi
