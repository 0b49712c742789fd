#!/bin/bash
# The README's Install block and its Run command, each on a fresh Debian 12
# that has nothing but git. On one, packaging/build-deb alone builds the
# package: its Depends names libc6 and avrdude, lintian finds nothing to
# say, and its bytes are those of the same commit built here; then
# packaging/install-deb installs it with avrdude. On the other, sandbox/demo
# ends with its verdicts, its first run (the installs included) within 40
# lines of 80 columns. The fresh systems are made with mmdebstrap from this machine's apt
# sources and entered with bwrap. Needs root and Debian's mirror; it takes
# some minutes, so it is not among the tests that tests/run runs.
#
#   tests/fresh_machine.sh
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "tests/fresh_machine.sh: needs root" >&2; exit 1; }
tests/deps --only mmdebstrap bubblewrap lintian git
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "fresh machine: $*" >&2
    exit 1
}

sources=()
[ ! -f /etc/apt/sources.list.d/debian.sources ] || sources=(/etc/apt/sources.list.d/debian.sources)
echo "fresh machine: making a Debian 12 with git alone"
mmdebstrap --quiet --variant=minbase --include=git,ca-certificates bookworm "$work/debian" \
    ${sources[@]+"${sources[@]}"}
cp -a "$work/debian" "$work/debian2"
# The commit as a user clones it, there and here.
git clone --quiet . "$work/debian/root/avrprobe"
git clone --quiet . "$work/debian2/root/avrprobe"
git clone --quiet . "$work/here"

# there ROOT LOG COMMAND...: COMMAND in the clone on the fresh system ROOT,
# as its root; what it prints goes to LOG, shown where it fails.
there() {
    local root=$1 log=$2
    shift 2
    bwrap --bind "$root" / --dev /dev --proc /proc --perms 1777 --tmpfs /tmp \
        --ro-bind /etc/resolv.conf /etc/resolv.conf --unshare-pid --die-with-parent \
        --chdir /root/avrprobe --setenv HOME /root --setenv PATH /usr/sbin:/usr/bin:/sbin:/bin \
        "$@" >"$log" 2>&1 || {
        tail -n 30 "$log"
        return 1
    }
}

echo "fresh machine: packaging/build-deb there"
there "$work/debian" "$work/there.log" packaging/build-deb ||
    fail "packaging/build-deb failed on the fresh system"
echo "fresh machine: packaging/install-deb there"
there "$work/debian" "$work/install.log" sh -c 'packaging/install-deb && avrprobe --version' ||
    fail "packaging/install-deb failed on the fresh system"
echo "fresh machine: installed $(tail -n 1 "$work/install.log")"
echo "fresh machine: sandbox/demo on another"
start=$(date +%s)
there "$work/debian2" "$work/demo.log" sandbox/demo || fail "sandbox/demo failed on the fresh system"
# Its first run, the installs included, on one screen.
lines=$(wc -l <"$work/demo.log")
echo "fresh machine: sandbox/demo's first run: $lines lines, $(($(date +%s) - start)) s"
[ "$lines" -le 40 ] || fail "sandbox/demo's first run took $lines lines, more than 40"
# And within 80 columns, so that no line wraps.
widest=$(awk '{ if (length($0) > w) w = length($0) } END { print w + 0 }' "$work/demo.log")
echo "fresh machine: sandbox/demo's widest line: $widest columns"
[ "$widest" -le 80 ] || fail "sandbox/demo printed a line of $widest columns: $(awk 'length($0) > 80' "$work/demo.log" | head -n 1)"
verdicts=$(grep -c 'Verdict:' "$work/demo.log") || true
[ "$verdicts" -eq 4 ] || fail "sandbox/demo gave $verdicts verdicts, not 4"
grep -q 'Verdict: the probe reached the ATmega32' "$work/demo.log" ||
    fail "sandbox/demo: the probe did not reach the simulated ATmega32"
echo "fresh machine: packaging/build-deb here"
(cd "$work/here" && packaging/build-deb) >"$work/here.log" 2>&1 || {
    tail -n 30 "$work/here.log"
    fail "packaging/build-deb failed here"
}

there=("$work"/debian/root/avrprobe/build/package/*.deb)
if [ ${#there[@]} -ne 1 ] || [ ! -f "${there[0]}" ]; then
    fail "not one .deb on the fresh system"
fi
deb=$work/here/build/package/$(basename "${there[0]}")
depends=$(dpkg-deb -f "${there[0]}" Depends)
echo "fresh machine: Depends: $depends"
case $depends in *libc6*) ;; *) fail "Depends lacks libc6" ;; esac
case $depends in *avrdude*) ;; *) fail "Depends lacks avrdude" ;; esac
tags=$(TMPDIR=$work lintian -E --pedantic -I "${there[0]}" 2>/dev/null) || fail "lintian failed"
[ -z "$tags" ] || fail "lintian says: $tags"
cmp "${there[0]}" "$deb" || fail "the fresh system's package differs from this machine's"
echo "fresh machine: the same bytes ($(sha256sum <"$deb" | cut -c 1-16)...), lintian silent"
