#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when an include of the library crosses its layering: nothing in lib/
# includes the launcher or the engine; files stands on process and log on
# the lower parts of process, while files and log stay apart (library
# functions never log); within process, the environment helpers, signals and
# exit handlers and the terminal probe lie below log, and log below spawn.
# An include counts in every form that the build resolves: quoted or in
# angle brackets, by the short name (log/log.h) or the installed one
# (orvane-support/log/log.h).
#
#   bash tests/packaging/layering_check.sh LIB_DIRECTORY
#   bash tests/packaging/layering_check.sh --finds-crossings LIB_DIRECTORY
#
# The second form checks the check: in a copy of the library, each form of
# an include of log by files must be found.
set -euo pipefail
if [ "${1:-}" = --finds-crossings ]; then
    lib=${2:?usage: layering_check.sh --finds-crossings LIB_DIRECTORY}
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    missed=0
    for include in '"log/log.h"' '<log/log.h>' '<orvane-support/log/log.h>' '"../log/log.h"'; do
        rm -rf "$scratch/lib"
        cp -r "$lib" "$scratch/lib"
        printf '#include %s\n' "$include" >>"$scratch/lib/files/scan.cpp"
        if bash "$0" "$scratch/lib" >/dev/null; then
            echo "missed: #include $include in files/scan.cpp"
            missed=1
        fi
    done
    [ "$missed" -eq 0 ] && echo "every form of the include was found"
    exit "$missed"
fi
lib=${1:?usage: layering_check.sh LIB_DIRECTORY}
crossings=0

# forbid DESCRIPTION PATTERN FILE...: every include of the files whose name
# matches the extended regular expression PATTERN is a crossing.
forbid() {
    local what=$1 pattern=$2
    shift 2
    local hits
    hits=$(grep -HnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]$pattern" "$@" || true)
    if [ -n "$hits" ]; then
        echo "$what:"
        echo "$hits" | sed 's/^/    /'
        crossings=$((crossings + 1))
    fi
}

mapfile -t all < <(find "$lib" -name '*.h' -o -name '*.cpp' -o -name '*.c' | sort)
mapfile -t files < <(printf '%s\n' "${all[@]}" | grep "^$lib/files/")
mapfile -t log < <(printf '%s\n' "${all[@]}" | grep "^$lib/log/")
mapfile -t process < <(printf '%s\n' "${all[@]}" | grep "^$lib/process/")
mapfile -t below_log < <(printf '%s\n' "${process[@]}" | grep -v "^$lib/process/spawn")
for group in files log process; do
    declare -n members=$group
    if [ ${#members[@]} -eq 0 ]; then
        echo "no sources under $lib/$group"
        exit 2
    fi
done

forbid "the library includes the launcher or the engine" '([^"<>]*/)?(launcher|engine)/' "${all[@]}"
forbid "files includes log" '([^"<>]*/)?log/' "${files[@]}"
forbid "log includes files" '([^"<>]*/)?files/' "${log[@]}"
forbid "log includes spawn" '([^"<>]*/)?process/spawn' "${log[@]}"
forbid "process includes files" '([^"<>]*/)?files/' "${process[@]}"
forbid "a part of process below log includes log" '([^"<>]*/)?log/' "${below_log[@]}"
forbid "a part of process below spawn includes spawn" '([^"<>]*/)?process/spawn' "${below_log[@]}"

if [ "$crossings" -ne 0 ]; then
    echo "$crossings kinds of include cross the layering"
    exit 1
fi
echo "${#all[@]} sources, no include crosses the layering"
