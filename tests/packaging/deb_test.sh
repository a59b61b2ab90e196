#!/usr/bin/env bash
# Builds the Debian package from a fresh tree installed under /usr and checks
# that it holds exactly the installed files, where the README says they land,
# with the init script and its defaults as conffiles; verifies the unit files
# alone and with the hardening drop-in, and prints their exposure figures.
# Usage: deb_test.sh <source dir>
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cmake -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DORVANED_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null
DESTDIR="$work/root" cmake --install "$work/build" >/dev/null
(cd "$work/build" && cpack -G DEB >/dev/null)
deb=$(ls "$work"/build/*.deb)
dpkg-deb --info "$deb" | grep -E 'Package|Version|Depends'
(cd "$work/root" && find . -type f -o -type l | sed 's|^\.||' | sort) > "$work/installed"
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\.||' | sort > "$work/packaged"
if ! diff -u "$work/installed" "$work/packaged"; then
    fail "package contents differ from the installed files"
fi
echo "package holds the $(wc -l < "$work/installed") installed files:"
cat "$work/installed"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
for file in /usr/sbin/orvaned /etc/init.d/orvaned /etc/default/orvaned \
            /usr/lib/systemd/system/orvaned.service /usr/lib/systemd/system/orvaned-handover.service \
            /usr/share/orvaned/hardening.conf /usr/share/man/man8/orvaned.8 \
            /usr/share/doc/orvaned/library.md /usr/share/doc/orvaned/examples/spawn_pipe.c \
            /usr/include/orvane-support/files/pidfile.h \
            "/usr/lib/$multiarch/liborvane-support.a" "/usr/lib/$multiarch/pkgconfig/orvane-support.pc" \
            "/usr/lib/$multiarch/cmake/orvane-support/orvane-supportConfig.cmake"; do
    grep -qxF "$file" "$work/packaged" || fail "$file is not in the package"
done
conffiles=$(dpkg-deb --info "$deb" conffiles)
[ "$conffiles" = $'/etc/init.d/orvaned\n/etc/default/orvaned' ] || fail "conffiles: $conffiles"

units="$work/root/usr/lib/systemd/system"
grep -qx 'Type=forking' "$units/orvaned-handover.service"
grep -qx 'PIDFile=/var/run/orvaned.pid' "$units/orvaned-handover.service"
grep -qx 'Environment=ORVANE_SVC=global:daemon' "$units/orvaned-handover.service"
grep -qx 'Conflicts=orvaned.service' "$units/orvaned-handover.service"
grep -qx 'Type=simple' "$units/orvaned.service"
grep -qx 'Environment=ORVANE_SVC=global' "$units/orvaned.service"
grep -qx 'KillMode=mixed' "$units/orvaned.service"
grep -qx 'Conflicts=orvaned-handover.service' "$units/orvaned.service"
grep -qx 'ExecStart=/usr/sbin/orvaned $ORVANED_ARGS' "$units/orvaned.service"
grep -qx 'DEFAULTS=${ORVANED_DEFAULTS:-/etc/default/orvaned}' "$work/root/etc/init.d/orvaned"
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze not installed: unit verification skipped"
    echo "debian package: ok"
    exit 0
fi
# verify insists that ExecStart= is executable and that the Documentation=
# page exists: point both at the tree. It reads the drop-ins of <unit>.d
# beside the unit file.
verify() { # verify DIR UNIT
    local out
    out=$(MANPATH=$work/root/usr/share/man systemd-analyze verify "$1/$2" 2>&1) ||
        fail "systemd-analyze verify $2: $out"
    [ -z "$out" ] || fail "systemd-analyze verify $2: $out"
}
exposure() { # exposure DIR UNIT: the overall figure of systemd-analyze security
    systemd-analyze security --offline=yes "$1/$2" 2>&1 |
        sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p'
}
mkdir "$work/units" "$work/hardened"
for unit in orvaned.service orvaned-handover.service; do
    sed "s|^ExecStart=/usr/sbin/orvaned|ExecStart=$work/root/usr/sbin/orvaned|" \
        "$units/$unit" > "$work/units/$unit"
    cp "$work/units/$unit" "$work/hardened/$unit"
    mkdir "$work/hardened/$unit.d"
    cp "$work/root/usr/share/orvaned/hardening.conf" "$work/hardened/$unit.d/"
    verify "$work/units" "$unit"
    verify "$work/hardened" "$unit"
    plain=$(exposure "$work/units" "$unit") hardened=$(exposure "$work/hardened" "$unit")
    [ -n "$plain" ] && [ -n "$hardened" ] || fail "no exposure figure for $unit"
    awk -v p="$plain" -v h="$hardened" 'BEGIN { exit !(h < p) }' ||
        fail "the drop-in does not lower the exposure of $unit ($plain, $hardened)"
    echo "systemd-analyze verify $unit: clean, with the hardening drop-in too;" \
         "exposure $plain, hardened $hardened"
done
echo "debian package: ok"
