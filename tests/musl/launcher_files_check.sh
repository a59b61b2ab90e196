#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that each program file before "--" (the musl tree's launchers and
# what goes beside them) has nothing to load and no C++ runtime in it, and
# that each one after "--" is refused.
# Usage: launcher_files_check.sh PROGRAM... -- REFUSED...
#
# Nothing to load: no INTERP program header and no NEEDED entry. No C++
# runtime: its symbol table (there must be one, naming main) defines no
# name of the C++ runtime: the std and ABI namespaces, typeinfo, operator
# new and delete, the exception machinery; the C library's own __cxa_atexit
# family does not count.
set -uo pipefail
cxx_runtime='^(_ZN?K?St|_ZNK?S[abiosd]|_ZNK?9__gnu_cxx|_ZNK?10__cxxabiv1|_ZGTt|_ZT[IS]|_ZTVN?St|_ZTVN9__gnu_cxx|_ZTVN10__cxxabiv1|_Zn[wa]|_Zd[la]|__cxa_|__gxx_|__dynamic_cast)'
c_library_own='^__cxa_(atexit|finalize|at_quick_exit|thread_atexit_impl)$'

# problems FILE: what keeps FILE from being such a program, one per line.
problems() {
    local headers dynamic symbols
    headers=$(readelf -lW "$1" 2>&1) || { echo "readelf -l: $headers"; return; }
    dynamic=$(readelf -dW "$1" 2>&1) || { echo "readelf -d: $dynamic"; return; }
    symbols=$(readelf -sW "$1" 2>&1) || { echo "readelf -s: $symbols"; return; }
    grep -q '^ *INTERP ' <<<"$headers" && echo "it names a program interpreter"
    grep -o 'Shared library: \[[^]]*\]' <<<"$dynamic" | sed 's/^/it needs /'
    # "Num: Value Size Type Bind Vis Ndx Name": the names defined here.
    local defined
    defined=$(awk '$1 ~ /^[0-9]+:$/ && NF >= 8 && $7 != "UND" { print $8 }' <<<"$symbols" | sort -u)
    grep -qx main <<<"$defined" || echo "it has no symbol table naming main"
    grep -E "$cxx_runtime" <<<"$defined" | grep -vE "$c_library_own" | head -n 5 |
        sed 's/^/it defines the C++ runtime symbol /'
}

status=0 refusing=0 checked=0
for file in "$@"; do
    if [ "$file" = -- ]; then
        refusing=1
        continue
    fi
    checked=$((checked + 1))
    found=$(problems "$file")
    if [ "$refusing" = 0 ] && [ -n "$found" ]; then
        echo "FAIL: $file:"; sed 's/^/  /' <<<"$found"; status=1
    elif [ "$refusing" = 1 ] && [ -z "$found" ]; then
        echo "FAIL: $file passed the check that it should fail"; status=1
    else
        echo "ok: $file${found:+ refused: $(head -n 1 <<<"$found")}"
    fi
done
[ "$checked" -gt 0 ] || { echo "FAIL: no file to check"; status=1; }
exit "$status"
