#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the three Debian packages from a fresh tree configured as Debian
# builds one (prefix /usr, dpkg-buildflags with every hardening feature) and
# checks them: the files of each package, stripped binaries, a shared
# library that is not executable, manual page and changelogs compressed
# without timestamps, the control fields, conffiles, maintainer scripts,
# shlibs, symbols and trigger; lintian on all three, where every tag left is
# overridden; the unit files verified alone and with the hardening drop-in.
# The packages and the sample engine of the same build are left in
# <output dir> for the install test.
# Usage: deb_test.sh <source dir> <version> <output dir>
set -euo pipefail
src=$1 version=$2 out=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
quiet() { # quiet LOG COMMAND...: the output only when the command fails
    "${@:2}" >"$1" 2>&1 || { tail -n 40 "$1" >&2; fail "${*:2}"; }
}
rm -rf "$out"

# As dpkg-buildpackage would: its flags, the preprocessor's with the
# compiler's, since CMake reads no CPPFLAGS.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6
quiet "$work/configure.log" cmake -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANED_TESTS=OFF
quiet "$work/build.log" cmake --build "$work/build" -j "$jobs"
quiet "$work/deb.log" cmake --build "$work/build" --target deb
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH) arch=$(dpkg-architecture -qDEB_HOST_ARCH)
major=${version%%.*}
lib=liborvane-support$major dev=liborvane-support-dev
deb() { echo "$work/build/$1_$version-1_$arch.deb"; }
for package in orvaned "$lib" "$dev"; do
    [ -f "$(deb "$package")" ] || fail "no package $(basename "$(deb "$package")")"
done

# What each package holds, files and links, exactly.
{
    echo /etc/default/orvaned
    echo /etc/init.d/orvaned
    echo /usr/lib/systemd/system/orvaned-handover.service
    echo /usr/lib/systemd/system/orvaned.service
    echo /usr/sbin/orvaned
    echo /usr/share/doc/orvaned/changelog.Debian.gz
    echo /usr/share/doc/orvaned/copyright
    echo /usr/share/lintian/overrides/orvaned
    echo /usr/share/man/man8/orvaned.8.gz
    echo /usr/share/orvaned/hardening.conf
} > "$work/expected-orvaned"
{
    echo "/usr/lib/$multiarch/liborvane-support.so.$major"
    echo "/usr/lib/$multiarch/liborvane-support.so.$version"
    echo "/usr/share/doc/$lib/changelog.Debian.gz"
    echo "/usr/share/doc/$lib/copyright"
} > "$work/expected-$lib"
{
    (cd "$src/lib" && find . -name '*.h' ! -name '*_internal.h') | sed 's|^\.|/usr/include/orvane-support|'
    for file in orvane-supportConfig.cmake orvane-supportConfigVersion.cmake \
                orvane-supportTargets.cmake orvane-supportTargets-relwithdebinfo.cmake; do
        echo "/usr/lib/$multiarch/cmake/orvane-support/$file"
    done
    echo "/usr/lib/$multiarch/liborvane-support.a"
    echo "/usr/lib/$multiarch/liborvane-support.so"
    echo "/usr/lib/$multiarch/pkgconfig/orvane-support.pc"
    echo "/usr/share/doc/$dev/changelog.Debian.gz"
    echo "/usr/share/doc/$dev/copyright"
    echo "/usr/share/doc/$dev/library.md"
    (cd "$src/examples" && find . -type f) | sed "s|^\.|/usr/share/doc/$dev/examples|"
} > "$work/expected-$dev"
for package in orvaned "$lib" "$dev"; do
    sort -o "$work/expected-$package" "$work/expected-$package"
    dpkg-deb --contents "$(deb "$package")" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\.||' | sort \
        > "$work/contents-$package"
    diff -u --label expected --label "$package" "$work/expected-$package" "$work/contents-$package" ||
        fail "$package holds other files than expected"
    mkdir -p "$work/tree/$package" "$work/control"
    dpkg-deb --extract "$(deb "$package")" "$work/tree/$package"
    dpkg-deb --control "$(deb "$package")" "$work/control/$package"
done
echo "the packages hold $(cat "$work"/contents-* | wc -l) files and links, each where expected"

field() { dpkg-deb --field "$(deb "$1")" "$2"; }
for package in orvaned "$lib" "$dev"; do
    [ "$(field "$package" Version)" = "$version-1" ] || fail "$package has the version $(field "$package" Version)"
    maintainer=$(field "$package" Maintainer)
    [[ $maintainer =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\.[a-z]+\>$ ]] || fail "$package: maintainer $maintainer"
    [[ ! $maintainer =~ localhost|example\.|\.invalid|\.local\> ]] || fail "$package: placeholder maintainer $maintainer"
    [ "$(field "$package" Description | wc -l)" -ge 3 ] || fail "$package has no extended description"
done
[ "$(field "$dev" Depends)" = "$lib (= $version-1)" ] || fail "$dev depends on $(field "$dev" Depends)"
[[ $(field orvaned Depends) == libc6* ]] || fail "orvaned depends on $(field orvaned Depends)"
[[ $(field orvaned Pre-Depends) == init-system-helpers* ]] || fail "orvaned pre-depends on $(field orvaned Pre-Depends)"
[ "$(field "$lib" Multi-Arch)" = same ] || fail "$lib is not Multi-Arch: same"
echo "control: version $version-1, maintainer $maintainer"

# The launcher's control files.
control=$work/control/orvaned
[ "$(cat "$control/conffiles")" = $'/etc/default/orvaned\n/etc/init.d/orvaned' ] ||
    fail "conffiles: $(cat "$control/conffiles")"
for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "orvaned has no $script"
    sh -n "$control/$script" || fail "$script is no shell script"
done
# The library's: shlibs, a symbols file with every name that the headers
# declare, and the trigger that runs ldconfig.
control=$work/control/$lib
[ "$(cat "$control/shlibs")" = "liborvane-support $major $lib (>= $version)" ] ||
    fail "shlibs: $(cat "$control/shlibs")"
[ "$(cat "$control/triggers")" = "activate-noawait ldconfig" ] || fail "triggers: $(cat "$control/triggers")"
head -n 1 "$control/symbols" | grep -qxF "liborvane-support.so.$major $lib #MINVER#" ||
    fail "symbols: $(head -n 1 "$control/symbols")"
sed -nE 's/^ ([A-Za-z_][A-Za-z0-9_]*)@ORVANE_SUPPORT_[0-9]+ .*/\1/p' "$control/symbols" | sort -u |
    grep -vx 'ORVANE_SUPPORT_[0-9]*' > "$work/symbols"
bash "$src/tests/packaging/exports_check.sh" --list "$work/tree/$dev/usr/include/orvane-support" \
    > "$work/declared"
diff -u --label declared --label symbols "$work/declared" "$work/symbols" ||
    fail "the symbols file differs from the headers"
echo "control files: conffiles, maintainer scripts, shlibs, $(wc -l < "$work/symbols") symbols, ldconfig trigger"

# The copyright file, the same in every package: machine-readable, each
# Files: pattern matching files of the tree, and the licence text that of
# LICENSE from its permission notice on.
copyright=$work/tree/orvaned/usr/share/doc/orvaned/copyright
for package in "$lib" "$dev"; do
    cmp -s "$copyright" "$work/tree/$package/usr/share/doc/$package/copyright" ||
        fail "$package carries another copyright file"
done
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
sed -n 's/^Files: //p' "$copyright" | tr ' ' '\n' | while read -r pattern; do
    (cd "$src" && compgen -G "$pattern" >/dev/null) || fail "the copyright pattern $pattern matches no file"
done
awk '/^License: MIT$/ { text = 1; next } text && /^ / { line = substr($0, 2);
     print (line == "." ? "" : line); next } text { text = 0 }' "$copyright" > "$work/licence"
sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE" > "$work/notice"
diff -u --label LICENSE --label copyright "$work/notice" "$work/licence" ||
    fail "the copyright file's licence text differs from LICENSE"
grep -c '^Files: ' "$copyright" | grep -qx '[2-9]' || fail "the copyright file has no stanza beyond Files: *"
echo "copyright: machine-readable, $(grep -c '^Files: ' "$copyright") Files: stanzas, the text of LICENSE"

# Binaries without symbol tables or debug sections, the shared library not
# executable; gzip files that carry neither a time nor a name.
sections() { LC_ALL=C readelf -W -S "$1" | awk '$2 ~ /^\./ {print $2} $3 ~ /^\./ {print $3}'; }
for file in "$work/tree/orvaned/usr/sbin/orvaned" "$work/tree/$lib/usr/lib/$multiarch/liborvane-support.so.$version"; do
    if sections "$file" | grep -E '^\.(symtab|debug_)'; then fail "$file is not stripped"; fi
done
if sections "$work/tree/$dev/usr/lib/$multiarch/liborvane-support.a" | grep -E '^\.(debug_|comment)'; then
    fail "the static library keeps its debug information"
fi
[ "$(stat -c %a "$work/tree/$lib/usr/lib/$multiarch/liborvane-support.so.$version")" = 644 ] ||
    fail "the shared library has the mode $(stat -c %a "$work/tree/$lib/usr/lib/$multiarch/liborvane-support.so.$version")"
while read -r file; do
    header=$(od -An -tx1 -N8 "$file" | tr -d ' ')
    [ "$header" = 1f8b080000000000 ] || fail "$file: gzip header $header (a time or a name)"
done < <(find "$work/tree" -name '*.gz')
echo "binaries stripped, the shared library 0644, manual page and changelogs gzipped without time or name"

# lintian, every tag shown; any tag that is not overridden fails.
lintian_out=$(lintian --display-info --display-experimental --pedantic --show-overrides \
    --tag-display-limit 0 "$(deb orvaned)" "$(deb "$lib")" "$(deb "$dev")" 2>&1) || true
echo "lintian on $(basename "$(deb orvaned)"), $(basename "$(deb "$lib")"), $(basename "$(deb "$dev")"):"
grep -v '^running with root privileges' <<<"$lintian_out" | sed 's/^/  /'
if grep -E '^[EWIXP]: ' <<<"$lintian_out" >/dev/null; then
    fail "lintian: tags that are not overridden (E error, W warning, I info, X experimental, P pedantic)"
fi
grep -q '^O: ' <<<"$lintian_out" || fail "lintian showed not even the overridden tags: $lintian_out"

# The units: verify insists that ExecStart= is executable and that the
# Documentation= page exists: point both at the package's tree. It reads the
# drop-ins of <unit>.d beside the unit file.
root=$work/tree/orvaned
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze not installed: unit verification skipped"
else
    verify() { # verify DIR UNIT
        local out
        out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$1/$2" 2>&1) ||
            fail "systemd-analyze verify $2: $out"
        [ -z "$out" ] || fail "systemd-analyze verify $2: $out"
    }
    exposure() { # exposure DIR UNIT: the overall figure of systemd-analyze security
        systemd-analyze security --offline=yes "$1/$2" 2>&1 |
            sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p'
    }
    units=$root/usr/lib/systemd/system
    grep -qx 'Type=forking' "$units/orvaned-handover.service"
    grep -qx 'PIDFile=/var/run/orvaned.pid' "$units/orvaned-handover.service"
    grep -qx 'Environment=ORVANE_SVC=global:daemon' "$units/orvaned-handover.service"
    grep -qx 'Type=simple' "$units/orvaned.service"
    grep -qx 'Environment=ORVANE_SVC=global' "$units/orvaned.service"
    grep -qx 'ExecStart=/usr/sbin/orvaned $ORVANED_ARGS' "$units/orvaned.service"
    mkdir "$work/units" "$work/hardened"
    for unit in orvaned.service orvaned-handover.service; do
        sed "s|^ExecStart=/usr/sbin/orvaned|ExecStart=$root/usr/sbin/orvaned|" \
            "$units/$unit" > "$work/units/$unit"
        cp "$work/units/$unit" "$work/hardened/$unit"
        mkdir "$work/hardened/$unit.d"
        cp "$root/usr/share/orvaned/hardening.conf" "$work/hardened/$unit.d/"
        verify "$work/units" "$unit"
        verify "$work/hardened" "$unit"
        plain=$(exposure "$work/units" "$unit") hardened=$(exposure "$work/hardened" "$unit")
        [ -n "$plain" ] && [ -n "$hardened" ] || fail "no exposure figure for $unit"
        awk -v p="$plain" -v h="$hardened" 'BEGIN { exit !(h < p) }' ||
            fail "the drop-in does not lower the exposure of $unit ($plain, $hardened)"
        echo "systemd-analyze verify $unit: clean, with the hardening drop-in too;" \
             "exposure $plain, hardened $hardened"
    done
fi

mkdir -p "$out"
cp "$(deb orvaned)" "$(deb "$lib")" "$(deb "$dev")" "$work/build/bin/orvane" "$out/"
echo "debian packages: ok"
