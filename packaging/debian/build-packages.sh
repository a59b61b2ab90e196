#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Assembles the Debian packages of a build tree from its install, with the
# tools of dpkg and binutils, as debhelper would: each install component into
# the tree of its package; binaries stripped as dh_strip strips them; manual
# pages and changelogs compressed without timestamps; the copyright file,
# the lintian overrides, md5sums, conffiles (everything under /etc),
# maintainer scripts, shlibs, symbols and the ldconfig trigger; control
# files from dpkg-shlibdeps and dpkg-gencontrol; dpkg-deb builds each tree
# with files owned by root.
# Usage: build-packages.sh <build dir> <output dir>
set -euo pipefail
build=$(cd "$1" && pwd) out=$(mkdir -p "$2" && cd "$2" && pwd)
work=$build/debian-packages
. "$work/packages.conf"
fail() { echo "build-packages: $*" >&2; exit 1; }
[ "$prefix" = /usr ] ||
    fail "a Debian package installs under /usr: configure $build with -DCMAKE_INSTALL_PREFIX=/usr (it has $prefix)"
cd "$work"
latest=$(dpkg-parsechangelog -S Version)
[ "$latest" = "$version" ] ||
    fail "the latest entry of packaging/debian/changelog is $latest, the build's version $version: add an entry"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -S Timestamp)}
umask 022

elf_type() { # elf_type FILE: EXEC, DYN or REL for an ELF file, else nothing
    [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ] || return 0
    LC_ALL=C readelf -h "$1" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p'
}

stage() { # stage COMPONENT PACKAGE
    local component=$1 package=$2
    local root=debian/$package
    rm -rf "$root"
    DESTDIR=$work/$root cmake --install "$build" --component "$component" >/dev/null
    # Documentation lies in the package's own folder.
    if [ -d "$root$prefix/$docdir" ] && [ "$docdir" != "share/doc/$package" ]; then
        mkdir -p "$root/usr/share/doc"
        mv "$root$prefix/$docdir" "$root/usr/share/doc/$package"
    fi
    mkdir -p "$root/usr/share/doc/$package"
    cp debian/copyright "$root/usr/share/doc/$package/copyright"
    gzip -9n < debian/changelog > "$root/usr/share/doc/$package/changelog.Debian.gz"
    if [ -f "$package/lintian-overrides" ]; then
        mkdir -p "$root/usr/share/lintian/overrides"
        cp "$package/lintian-overrides" "$root/usr/share/lintian/overrides/$package"
    fi
    find "$root/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} + 2>/dev/null || true

    local file type
    while IFS= read -r -d '' file; do
        case $file in
            *.a)
                strip --strip-debug --remove-section=.comment --remove-section=.note \
                    --enable-deterministic-archives -R '.gnu.lto_*' -R '.gnu.debuglto_*' "$file" ;;
            *)
                type=$(elf_type "$file")
                case $type in
                    EXEC | DYN)
                        if [[ $file == *.so* ]]; then
                            strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file"
                        else
                            strip --remove-section=.comment --remove-section=.note "$file"
                        fi ;;
                esac ;;
        esac
    done < <(find "$root" -type f -print0)
    # As dh_fixperms leaves them: folders 0755, files 0644, programs 0755.
    find "$root" -type d -exec chmod 0755 {} +
    find "$root" -type f ! -perm /0111 -exec chmod 0644 {} +
    find "$root" -type f -perm /0111 -exec chmod 0755 {} +

    mkdir -p "$root/DEBIAN"
    if [ -d "$root/etc" ]; then
        (cd "$root" && find etc -type f | sed 's|^|/|' | sort) > "$root/DEBIAN/conffiles"
    fi
    (cd "$root" && find . -path ./DEBIAN -prune -o -type f -print0 | sed -z 's|^\./||' | sort -z |
        xargs -0 -r md5sum) > "$root/DEBIAN/md5sums"
}

# The ELF files of a package tree, for dpkg-shlibdeps.
elf_files() {
    find "debian/$1" -path "debian/$1/DEBIAN" -prune -o -type f -print | while read -r file; do
        case $(elf_type "$file") in EXEC | DYN) echo "$file" ;; esac
    done
}

finish() { # finish PACKAGE: control file and package
    local package=$1
    local files
    rm -f "debian/$package.substvars"
    files=$(elf_files "$package")
    if [ -n "$files" ]; then
        # shellcheck disable=SC2086
        dpkg-shlibdeps -Tdebian/"$package".substvars $files
    fi
    dpkg-gencontrol -p"$package" -Pdebian/"$package" -Tdebian/"$package".substvars -v"$version"
    dpkg-deb --root-owner-group -Zxz --build "debian/$package" "$out" >/dev/null
}

rm -f debian/files

stage launcher "$launcher_package"
for script in postinst prerm postrm; do
    install -m 0755 "$launcher_package/$script" "debian/$launcher_package/DEBIAN/$script"
done
finish "$launcher_package"

stage library "$library_package"
library=$(find "debian/$library_package" -name "$soname.*" -type f)
[ -n "$library" ] || fail "no $soname.* among the library's files"
# shlibs for the tools that read only those, symbols for the others: every
# exported name with the version of this release.
echo "${soname%.so.*} ${soname##*.so.} $library_package (>= $upstream_version)" \
    > "debian/$library_package/DEBIAN/shlibs"
{
    echo "$soname $library_package #MINVER#"
    echo "* Build-Depends-Package: $development_package"
    nm -D --defined-only --with-symbol-versions "$library" |
        awk -v v="$upstream_version" '{ sub(/@@/, "@", $3); print " " $3 " " v }' | sort
} > "debian/$library_package/DEBIAN/symbols"
echo "activate-noawait ldconfig" > "debian/$library_package/DEBIAN/triggers"
chmod 0644 "debian/$library_package"/DEBIAN/{shlibs,symbols,triggers}
finish "$library_package"

stage development "$development_package"
finish "$development_package"

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
for package in "$launcher_package" "$library_package" "$development_package"; do
    echo "$out/${package}_${version}_$arch.deb"
done
