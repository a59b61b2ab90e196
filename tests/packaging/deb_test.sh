#!/usr/bin/env bash
# Builds the Debian package from a fresh tree installed under /usr and checks
# that it holds exactly the installed files; verifies the unit files.
# Usage: deb_test.sh <source dir>
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
    echo "package contents differ from the installed files" >&2; exit 1
fi
echo "package holds the $(wc -l < "$work/installed") installed files:"
cat "$work/installed"
grep -q '^/usr/sbin/orvaned$' "$work/packaged"
grep -q '^/etc/init.d/orvaned$' "$work/packaged"

units="$work/root/usr/lib/systemd/system"
grep -qx 'Type=forking' "$units/orvaned-handover.service"
grep -qx 'PIDFile=/var/run/orvaned.pid' "$units/orvaned-handover.service"
grep -qx 'Environment=ORVANE_SVC=global:daemon' "$units/orvaned-handover.service"
grep -qx 'Type=simple' "$units/orvaned.service"
grep -qx 'Environment=ORVANE_SVC=global' "$units/orvaned.service"
grep -qx 'KillMode=mixed' "$units/orvaned.service"
if command -v systemd-analyze >/dev/null; then
    # verify insists that ExecStart= is executable: point it at the tree.
    mkdir "$work/units"
    for unit in orvaned.service orvaned-handover.service; do
        sed "s|^ExecStart=/usr/sbin/orvaned|ExecStart=$work/root/usr/sbin/orvaned|" \
            "$units/$unit" > "$work/units/$unit"
        out=$(systemd-analyze verify "$work/units/$unit" 2>&1) || { echo "$out" >&2; exit 1; }
        [ -z "$out" ] || { echo "systemd-analyze verify $unit: $out" >&2; exit 1; }
        echo "systemd-analyze verify $unit: clean"
    done
else
    echo "systemd-analyze not installed: unit verification skipped"
fi
echo "debian package: ok"
