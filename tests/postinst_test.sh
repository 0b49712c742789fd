#!/bin/sh
# The package's postinst, run as root in the sandbox (its / a scratch
# folder, with the host's /usr, /etc and /proc read-only) on each of its
# paths: by systemd-tmpfiles, without it, with one that fails, and with a
# folder already there. A folder it makes is 2770 root:dialout; an
# existing one is left as it was.
#
#   postinst_test.sh SOURCE-ROOT
set -eu
src=$1
if [ "$(id -u)" -ne 0 ]; then
    echo "skip: runs the postinst as root in the sandbox, which needs root"
    exit 77
fi
command -v systemd-tmpfiles >/dev/null || {
    echo "postinst test: systemd-tmpfiles is not installed" >&2
    exit 1
}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cp "$src/packaging/tmpfiles.conf" "$root/avrprobe.conf"
mkdir "$root/only-install" "$root/failing"
ln -s "$(command -v install)" "$root/only-install/install"
printf '#!/bin/sh\nexit 1\n' >"$root/failing/systemd-tmpfiles"
chmod 755 "$root/failing/systemd-tmpfiles"
# In the sandbox: the package's tmpfiles.d entry in its place, then each
# path on a fresh /mnt-system, with what it left.
# shellcheck disable=SC2016 # expanded in the sandbox
"$src/sandbox/run" --as 0:0 --no-capture-dir --add "$src/packaging/postinst" "$root" /bin/sh -ec '
    mount -t tmpfs tmpfs /usr/lib/tmpfiles.d
    cp /avrprobe.conf /usr/lib/tmpfiles.d/avrprobe.conf
    for path in tmpfiles fallback failing existing; do
        rm -rf /mnt-system
        case $path in
        tmpfiles) p=$PATH ;;
        fallback) p=/only-install ;;
        failing) p=/failing:/only-install ;;
        existing) p=$PATH; mkdir -m 755 /mnt-system ;;
        esac
        PATH=$p /bin/sh /prog/postinst configure 2>/$path.err
        stat -c "%a %U %G" /mnt-system >/$path.made
    done'
fail=0
for expected in "tmpfiles:2770 root dialout" "fallback:2770 root dialout" \
    "failing:2770 root dialout" "existing:755 root root"; do
    path=${expected%%:*}
    made=$(cat "$root/$path.made")
    if [ "$made" != "${expected#*:}" ]; then
        echo "postinst test: $path: the folder is $made, not ${expected#*:}: $(cat "$root/$path.err")" >&2
        fail=1
    fi
done
grep -q 'systemd-tmpfiles failed' "$root/failing.err" || {
    echo "postinst test: a failing systemd-tmpfiles was not said" >&2
    fail=1
}
exit $fail
