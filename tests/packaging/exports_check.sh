#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that a form of the support library exports exactly what its
# installed headers declare: every function (as the compiler lists the
# prototypes it reads, gcc -aux-info) and every extern variable, and nothing
# else. For the shared library these are its dynamic symbols; for the static
# archive, the global definitions of its members, which a program's own
# definitions would meet at link time. Inline functions of the headers are
# the caller's own and not exported.
# Usage: exports_check.sh <library (.so or .a)> <installed include dir>
#        exports_check.sh --list <installed include dir>: the declared names
set -euo pipefail
list_only=false
if [ "$1" = --list ]; then
    list_only=true
    shift
    include=$1
else
    library=$1 include=$2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$include" && find . -name '*.h' | sed 's|^\./|#include <|; s|$|>|') > "$work/all.c"
gcc -std=gnu11 -I"$include" -fsyntax-only -aux-info "$work/prototypes" "$work/all.c"
# "NC": a prototype that only declares; definitions ("NF") are inline.
sed -nE "s|^/\* $include/[^:]*:[0-9]+:[NO]C \*/ extern .*[ *]([A-Za-z_][A-Za-z_0-9]*) \(.*|\1|p" \
    "$work/prototypes" > "$work/declared"
# Variables: "extern <type> name;" lines, for data the library may publish.
cat $(find "$include" -name '*.h') | sed -nE 's/^extern [^"(]*[ *]([A-Za-z_][A-Za-z_0-9]*);.*/\1/p' \
    >> "$work/declared"
sort -u -o "$work/declared" "$work/declared"
[ -s "$work/declared" ] || { echo "no declarations found under $include" >&2; exit 1; }
if $list_only; then
    cat "$work/declared"
    exit 0
fi

case $library in
    *.a)
        # Global (and weak) definitions of every member; "A" marks none here.
        nm -g --defined-only "$library" | awk 'NF == 3 && $2 != "A" {print $3}' | sort -u > "$work/exported"
        what="global definitions" ;;
    *)
        nm -D --defined-only "$library" | awk '$2 != "A" {sub(/@.*/, "", $3); print $3}' |
            sort -u > "$work/exported"
        what="exports" ;;
esac
if ! diff -u --label declared --label exported "$work/declared" "$work/exported"; then
    echo "the $what of $library differ from its headers (- declared only, + exported only)" >&2
    exit 1
fi
echo "$what of $(basename "$library"): the $(wc -l < "$work/declared") names that the headers declare, and no other"
