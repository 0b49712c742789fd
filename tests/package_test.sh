#!/bin/bash
# Builds the Debian package twice with packaging/build-deb, in two copies of
# the source tree at different paths, at different times, under umask 022
# and 002, TZ UTC and Asia/Tokyo, LC_ALL C and C.UTF-8, and without
# SOURCE_DATE_EPOCH: the two .deb files must be the same bytes. Then
# lintian must find nothing at all in it, hardening-check must find the
# binary hardened, and the unpacked binary must run in the sandbox.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "package test: $*" >&2
    exit 1
}

# A copy of the source tree as it stands (tracked files and new ones that
# are not ignored), with its git history for the time stamps.
copy() {
    mkdir -p "$1"
    if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
        git -C "$src" ls-files -z --cached --others --exclude-standard |
            tar -C "$src" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$1" -xf -
        cp -a "$(git -C "$src" rev-parse --absolute-git-dir)" "$1/.git"
    else
        tar -C "$src" --exclude=./build -cf - . | tar -C "$1" -xf -
    fi
}
build() { # build TREE UMASK TZ LC_ALL
    if ! (cd "$1" && umask "$2" && env -u SOURCE_DATE_EPOCH TZ="$3" LC_ALL="$4" \
        packaging/build-deb) >"$work/log" 2>&1; then
        cat "$work/log"
        fail "building the package in $1 failed"
    fi
}
one=$work/one two=$work/a/longer/path/two
copy "$one"
copy "$two"
build "$one" 022 UTC C
sleep 1
build "$two" 002 Asia/Tokyo C.UTF-8

debs=("$one"/build/package/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "not one .deb in $one/build/package"
fi
deb=${debs[0]}
twin=$two/build/package/$(basename "$deb")
if ! cmp -s "$deb" "$twin"; then
    for d in "$deb" "$twin"; do
        echo "$d:"
        ar tv "$d"
        dpkg-deb -c "$d"
    done
    fail "the two builds differ"
fi

command -v lintian >/dev/null || fail "lintian is not installed"
# lintian leaves files of its own in TMPDIR: in the scratch folder, they go with it.
tags=$(TMPDIR=$work lintian -E --pedantic -I "$deb" 2>/dev/null) || fail "lintian failed: $tags"
[ -z "$tags" ] || fail "lintian: $tags"

# The licence in the package is LICENSE's text (DEP-5 indents it and
# marks its blank lines with a full stop).
sed -n '/^License: Expat$/,$p' "$src/packaging/copyright" | tail -n +2 | sed 's/^ //; s/^\.$//' |
    cmp -s - <(tail -n +3 "$src/LICENSE") || fail "packaging/copyright's licence is not LICENSE's"

# The programming tool and the C library alone: the C++ runtime would cost
# a MiB of resident size.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | sort | tr '\n' ' ')
[ "$depends" = "avrdude libc6 " ] || fail "depends on: $(dpkg-deb -f "$deb" Depends)"

dpkg-deb -x "$deb" "$work/pkg"
bin=$work/pkg/usr/bin/avrprobe
[ -x "$bin" ] || fail "no /usr/bin/avrprobe in the package"
# PIE, stack protector, fortify, RELRO and BIND_NOW. Control-flow
# protection is left out (--nocfprotection): the code is built with
# -fcf-protection, but Debian 12's crt1.o and crti.o carry no IBT/SHSTK
# note, so no linked binary is marked, Debian's own (/usr/bin/ls) neither.
command -v hardening-check >/dev/null || fail "hardening-check is not installed"
hardening-check --nocfprotection "$bin" >"$work/hardening" || {
    cat "$work/hardening"
    fail "the binary is not hardened"
}
zcat "$work/pkg/usr/share/doc/avrprobe/README.md.gz" | cmp -s - "$src/README.md" ||
    fail "the packaged README is not README.md"
for page in man1 de/man1; do
    source=$src/man/${page%man1}avrprobe.1
    zcat "$work/pkg/usr/share/man/$page/avrprobe.1.gz" | cmp -s - "$source" ||
        fail "the packaged $page page is not $source"
done

# The capture folder: made 2770 root:dialout where it is missing, and an
# existing one keeps its mode and owner (systemd-tmpfiles on the unpacked
# tree, with the machine's users and groups; as root, who may give it).
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./postinst)" = "$(cat "$src/packaging/postinst")" ] ||
    fail "the package's postinst is not packaging/postinst"
if [ "$(id -u)" -ne 0 ]; then
    echo "skip: the folder that systemd-tmpfiles makes from the package (needs root, to give it)"
    skipped=1
elif ! command -v systemd-tmpfiles >/dev/null; then
    fail "systemd-tmpfiles is not installed"
else
    mkdir -p "$work/pkg/etc"
    cp /etc/passwd /etc/group "$work/pkg/etc/"
    systemd-tmpfiles --root="$work/pkg" --create || fail "systemd-tmpfiles failed"
    [ "$(stat -c '%a %U %G' "$work/pkg/mnt-system")" = "2770 root dialout" ] ||
        fail "the folder made: $(stat -c '%a %U %G' "$work/pkg/mnt-system")"
    chmod 0755 "$work/pkg/mnt-system"
    chmod g-s "$work/pkg/mnt-system"
    chgrp 0 "$work/pkg/mnt-system"
    systemd-tmpfiles --root="$work/pkg" --create || fail "systemd-tmpfiles failed"
    [ "$(stat -c '%a %U %G' "$work/pkg/mnt-system")" = "755 root root" ] ||
        fail "an existing folder changed: $(stat -c '%a %U %G' "$work/pkg/mnt-system")"
fi

root=$work/root
mkdir -p "$root/tool"
printf 'from the package\n' >"$root/tool/1.stdout"
report=$("$src/sandbox/run" "$root" "$bin")
[ "$report" = "Die Datei out.txt enthaelt 17 Zeichen." ] || fail "unexpected report: $report"
# Passed, but for what was skipped, which tests/run then lists.
[ -z "${skipped:-}" ] || exit 77
