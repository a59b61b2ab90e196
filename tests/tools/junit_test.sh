#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs ctest on a small project whose tests pass, fail, skip in every way
# ctest knows, or do not run, and reads its JUnit file as the test command
# does: the counts must be ctest's, and each skip must carry its reason.
# Usage: junit_test.sh <tools/junit.sh>
set -euo pipefail
. "$1"
command -v xmllint >/dev/null || { echo "skipped: xmllint is not installed (Debian: libxml2-utils)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The output holds what XML must escape, so the reader sees the text itself.
cat > "$work/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.25)
project(results NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "echo 'skipped: words of a passing test'")
add_test(NAME fails COMMAND sh -c "echo '[  SKIPPED ] is no skip here'; exit 3")
add_test(NAME script_skip COMMAND sh -c "echo 'skipped: no <namespace> & no \"root\"'; exit 77")
add_test(NAME bare_skip COMMAND sh -c "exit 77")
set_tests_properties(script_skip bare_skip PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME gtest_skip COMMAND sh -c "printf '[ RUN      ] A.B\\ntest.cpp:12: Skipped\\nneeds a\\nsecond line\\n\\n[  SKIPPED ] A.B (0 ms)\\n'")
set_tests_properties(gtest_skip PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(NAME disabled COMMAND true)
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
add_test(NAME missing_program COMMAND "${CMAKE_CURRENT_BINARY_DIR}/no-such-program")
add_test(NAME setup COMMAND false)
set_tests_properties(setup PROPERTIES FIXTURES_SETUP broken)
add_test(NAME needs_setup COMMAND true)
set_tests_properties(needs_setup PROPERTIES FIXTURES_REQUIRED broken)
PROJECT
cmake -S "$work" -B "$work/build" >/dev/null
status=0
ctest --test-dir "$work/build" --output-junit "$work/junit.xml" >"$work/ctest.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "ctest passed a run with failures"

counts=$(junit_counts "$work/junit.xml")
[ "$counts" = "1 4 4" ] || fail "passed, failed, skipped: $counts, expected 1 4 4"
# ctest's own summary agrees: 4 failed of the 8 that were not disabled.
grep -q ' 4 tests failed out of 8$' "$work/ctest.out" ||
    fail "ctest counted otherwise: $(grep 'tests passed' "$work/ctest.out")"

reasons=$(skip_reasons "$work/junit.xml")
expected='  skipped 1: SKIP_RETURN_CODE=77 (bare_skip)
  skipped 1: disabled (disabled)
  skipped 1: needs a second line (gtest_skip)
  skipped 1: no <namespace> & no "root" (script_skip)'
[ "$reasons" = "$expected" ] || fail "skip reasons:
$reasons
expected:
$expected"
[ -z "$(skip_reasons "$work/no-such-file.xml")" ] || fail "reasons from a missing file"
[ "$(junit_counts "$work/no-such-file.xml")" = "? ? ?" ] || fail "counts from a missing file"
echo "JUnit results: ok"
