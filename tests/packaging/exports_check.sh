#!/usr/bin/env bash
# Checks that a shared support library exports exactly what its installed
# headers declare: every function (as the compiler lists the prototypes it
# reads, gcc -aux-info) and every extern variable, and nothing else.
# Inline functions of the headers are the caller's own and not exported.
# Usage: exports_check.sh <shared library> <installed include dir>
set -euo pipefail
so=$1 include=$2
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

nm -D --defined-only "$so" | awk '$2 != "A" {sub(/@.*/, "", $3); print $3}' | sort -u > "$work/exported"
[ -s "$work/declared" ] || { echo "no declarations found under $include" >&2; exit 1; }
if ! diff -u --label declared --label exported "$work/declared" "$work/exported"; then
    echo "the exports of $so differ from its headers (- declared only, + exported only)" >&2
    exit 1
fi
echo "exports: the $(wc -l < "$work/declared") names that the headers declare, and no other"
