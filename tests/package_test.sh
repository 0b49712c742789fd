#!/bin/bash
# Builds the Debian package from a fresh Release build, has lintian check it,
# unpacks it and runs the unpacked binary in the sandbox against the stand-in.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "package test: $*" >&2
    exit 1
}

build=$work/build
if ! { cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON && cmake --build "$build" &&
    (cd "$build" && cpack -G DEB); } >"$work/log" 2>&1; then
    cat "$work/log"
    fail "building the package failed"
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/avrprobe_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb") in the build tree: $(ls "$build"/*.deb 2>&1)"

command -v lintian >/dev/null || fail "lintian is not installed"
lintian --fail-on error "$deb" || fail "lintian reports errors"

[ "$(dpkg-deb -f "$deb" Recommends)" = avrdude ] || fail "no Recommends: avrdude"
dpkg-deb -f "$deb" Depends | grep -q '^libc6' || fail "no shared-library dependency on libc6"

dpkg-deb -x "$deb" "$work/pkg"
[ -x "$work/pkg/usr/bin/avrprobe" ] || fail "no /usr/bin/avrprobe in the package"
zcat "$work/pkg/usr/share/man/man1/avrprobe.1.gz" | cmp -s - "$src/man/avrprobe.1" ||
    fail "the packaged man page is not man/avrprobe.1"

root=$work/root
mkdir -p "$root/tool"
printf 'aus dem Paket\n' >"$root/tool/1.stdout"
report=$("$src/sandbox/run" "$root" "$work/pkg/usr/bin/avrprobe")
[ "$report" = "Die Datei out.txt enthaelt 14 Zeichen." ] || fail "unexpected report: $report"
