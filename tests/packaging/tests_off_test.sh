#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures the project with the tests turned off, then once more without
# naming the option, as the README's build line does in a directory that the
# demo configured: both configures must say that the tests are off.
# Usage: tests_off_test.sh <source dir>
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$out" >&2; echo "FAIL: $*" >&2; exit 1; }
for args in -DORVANED_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr; do
    out=$(cmake -S "$src" -B "$work" "$args" 2>&1) || fail "the configure with $args failed"
    grep -q "The tests are off (ORVANED_TESTS=OFF in $work)" <<<"$out" ||
        fail "the configure with $args does not say that the tests are off"
done
tests=$(ctest --test-dir "$work" -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 0 ] || fail "$tests tests with the tests off"
echo "configured twice with the tests off, saying so each time"
