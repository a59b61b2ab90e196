#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the library's test programs under valgrind memcheck and fails on any
# memory error or definite leak, in the programs and in every process they
# fork (each process writes a log of its own).
#
#   memcheck.sh <build dir> [ci|full] [jobs]
#
# ci runs each test program once, all its cases in one process; full runs
# every case in a process of its own, as CTest does, which takes longer.
# A case that fails under valgrind for reasons of its own (valgrind's own
# signal handling, memory limits it cannot live with) is listed, but only
# memcheck's findings fail the run. Exit status 77: valgrind is missing.
set -u
build=${1:?usage: memcheck.sh <build dir> [ci|full] [jobs]}
mode=${2:-ci}
jobs=${3:-4}

command -v valgrind >/dev/null || { echo "memcheck: valgrind is not installed"; exit 77; }

programs=()
for dir in process log files; do
    for program in "$build"/tests/$dir/*_test; do
        [ -x "$program" ] && programs+=("$program")
    done
done
[ ${#programs[@]} -gt 0 ] || { echo "memcheck: no test programs below $build/tests"; exit 1; }

logs=$(mktemp -d "${TMPDIR:-/tmp}/memcheck.XXXXXX")
trap 'rm -rf "$logs"' EXIT

# One valgrind run: <program> <label> [gtest filter]
run_one() {
    local program=$1 label=$2 filter=${3:-}
    local out="$logs/$label"
    mkdir -p "$out"
    # libc's own exit-time clean-up would flush streams that _exit must
    # leave alone; leaks are looked for without it.
    valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
        --trace-children=no --run-libc-freeres=no --child-silent-after-fork=no \
        --suppressions="$suppressions" \
        --log-file="$out/vg.%p" "$program" ${filter:+--gtest_filter=$filter} >"$out/output" 2>&1
    echo $? >"$out/status"
}
export -f run_one
export logs
suppressions="$(cd "$(dirname "$0")" && pwd)/memcheck.supp"
export suppressions

if [ "$mode" = full ]; then
    for program in "${programs[@]}"; do
        name=$(basename "$program")
        "$program" --gtest_list_tests | awk '/^[^ ]/ { suite = $1; next } { print suite $1 }' |
            while read -r case; do printf '%s\0%s\0%s\0' "$program" "$name.$case" "$case"; done
    done | xargs -0 -n 3 -P "$jobs" bash -c 'run_one "$0" "$1" "$2"'
else
    for program in "${programs[@]}"; do
        printf '%s\0%s\0' "$program" "$(basename "$program")"
    done | xargs -0 -n 2 -P "$jobs" bash -c 'run_one "$0" "$1"'
fi

runs=0 processes=0 bad=0 failed_cases=0
for out in "$logs"/*/; do
    label=$(basename "$out")
    runs=$((runs + 1))
    errors=0
    for log in "$out"vg.*; do
        [ -e "$log" ] || continue
        processes=$((processes + 1))
        if grep -qE 'ERROR SUMMARY: [1-9]' "$log"; then
            errors=1
            echo "memcheck: $label: errors in process ${log##*vg.}:"
            sed 's/^/    /' "$log"
        fi
    done
    status=$(cat "$out/status")
    if [ "$errors" -ne 0 ] || [ "$status" = 99 ]; then
        bad=$((bad + 1))
    elif [ "$status" != 0 ]; then
        failed_cases=$((failed_cases + 1))
        echo "memcheck: $label: test failure under valgrind (status $status), memcheck clean:"
        grep -E '^\[  FAILED  \] [A-Za-z]' "$out/output" | sort -u | sed 's/^/    /'
    fi
done
echo "memcheck ($mode): $runs runs, $processes processes checked, $bad with memory errors or definite leaks, $failed_cases with test failures under valgrind only"
[ "$bad" -eq 0 ]
