#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures the project as if GoogleTest were missing: the plain build line
# must work, with the tests off and a message saying why.
# Usage: no_gtest_test.sh <source dir>
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$(cmake -S "$src" -B "$work" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE 2>&1) || {
    echo "$out" >&2; echo "FAIL: the configure failed without GoogleTest" >&2; exit 1; }
grep -q 'GoogleTest was not found, so the tests are off' <<<"$out" || {
    echo "$out" >&2; echo "FAIL: no message that the tests are off" >&2; exit 1; }
tests=$(ctest --test-dir "$work" -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 0 ] || { echo "FAIL: $tests tests without GoogleTest" >&2; exit 1; }
echo "configured without GoogleTest: tests off, with the message"
