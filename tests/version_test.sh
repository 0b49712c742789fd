#!/bin/sh
# The version and the date stand in packaging/changelog's newest entry; each
# man page's header must carry the same: .TH NAME 1 DATE "avrprobe VERSION".
#
#   version_test.sh SOURCE_DIR
set -eu
cd "$1"
version=$(dpkg-parsechangelog -l packaging/changelog -S Version)
date=$(TZ=UTC date -d "$(dpkg-parsechangelog -l packaging/changelog -S Date)" +%F)
want="$date \"avrprobe $version\""
fail=0
for page in man/avrprobe.1 man/de/avrprobe.1; do
    got=$(sed -n 's/^\.TH [^ ]* [^ ]* \([^ ]* "[^"]*"\).*/\1/p' "$page")
    if [ "$got" != "$want" ]; then
        echo "$page: the header says $got, packaging/changelog $want"
        fail=1
    fi
done
exit $fail
