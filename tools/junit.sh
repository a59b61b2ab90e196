# SPDX-License-Identifier: MIT
# Sourced by the test command: the results of a ctest run, read from its
# JUnit file (ctest --output-junit) with xmllint.
#
# ctest marks a test that it did not run "notrun": skipped when a skip status
# or a skip message said so (SKIP_RETURN_CODE=..., SKIP_REGULAR_EXPRESSION_MATCHED),
# failed otherwise (a missing program, a failed fixture). A disabled test
# counts as skipped.
junit_passed='//testcase[@status="run"]'
junit_failed='//testcase[@status="fail" or (@status="notrun" and not(starts-with(skipped/@message, "SKIP_")))]'
junit_skipped='//testcase[(@status="notrun" and starts-with(skipped/@message, "SKIP_")) or @status="disabled"]'
junit() { xmllint --xpath "$1" "$2" 2>/dev/null; } # junit XPATH FILE

# junit_counts JUNIT-FILE: the numbers of passed, failed and skipped tests on
# one line, "?" for one that cannot be read.
junit_counts() {
    local query counts=()
    for query in "$junit_passed" "$junit_failed" "$junit_skipped"; do
        counts+=("$(junit "count($query)" "$1" || echo ?)")
    done
    echo "${counts[*]}"
}

# The skipped tests of a ctest run and why: GoogleTest's skip message, or the
# "skipped: " line of a script that ends with the skip status, both from the
# test's output; failing those, ctest's reason.
skip_reasons() { # skip_reasons JUNIT-FILE
    local count i test
    count=$(junit "count($junit_skipped)" "$1") || return 0
    for ((i = 1; i <= count; i++)); do
        test="($junit_skipped)[$i]"
        junit "string($test/system-out)" "$1" |
            awk -v test="$(junit "string($test/@name)" "$1")" \
                -v fallback="$(junit "string($test/skipped/@message)" "$1")" '
                /: Skipped$/ { grab = 1; next }
                grab && /^\[  SKIPPED \]/ { grab = 0; if (reason == "") reason = text; next }
                grab && NF { text = text (text == "" ? "" : " ") $0; next }
                /^skipped: / && reason == "" { reason = substr($0, 10) }
                END {
                    if (reason == "") reason = fallback == "" ? "disabled" : fallback
                    print test "\t" reason
                }'
    done | awk -F '\t' '
            { n[$2]++; if (n[$2] <= 3) names[$2] = names[$2] (n[$2] > 1 ? ", " : "") $1 }
            END { for (r in n) printf "  skipped %d: %s (%s%s)\n", n[r], r, names[r], (n[r] > 3 ? ", ..." : "") }
        ' | LC_ALL=C sort
}
