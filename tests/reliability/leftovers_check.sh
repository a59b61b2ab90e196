#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs reliability test programs with a temporary directory of their own and
# fails if anything is left in it afterwards: forked workers that end with
# _exit skip the destructors that remove their fixtures' directories.
# Usage: leftovers_check.sh <test program>...
set -uo pipefail
tmp=$(mktemp -d)
chmod 1777 "$tmp"   # as /tmp: some cases run as another user
trap 'rm -rf "$tmp"' EXIT
# A small part of the fault sweep still forks every worker.
export ORVANED_FAULT_ONLY="busy-pidfile openat:"
status=0
for program in "$@"; do
    if ! TMPDIR=$tmp "$program" --gtest_brief=1 >"$tmp.log" 2>&1; then
        echo "$(basename "$program") failed:"; tail -n 30 "$tmp.log"; status=1
    fi
done
rm -f "$tmp.log"
left=$(find "$tmp" -mindepth 1 -maxdepth 1 | sort)
if [ -n "$left" ]; then
    echo "left in the temporary directory:"; echo "$left"; exit 1
fi
exit $status
