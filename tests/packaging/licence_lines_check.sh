#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when a file of the tree carries no licence line near its top. The
# files that have no room for one are named by the packages' copyright file
# instead: the fuzz corpora (raw data), the licence itself, the Markdown
# documents and the Debian templates whose formats allow no comment there.
#
#   bash tests/packaging/licence_lines_check.sh SOURCE_DIRECTORY
#
# It asks git which files the tree holds: outside a checkout it skips (77).
set -uo pipefail
source_dir=${1:?usage: licence_lines_check.sh SOURCE_DIRECTORY}
cd "$source_dir" || exit 2
if ! files=$(git ls-files 2>/dev/null) || [ -z "$files" ]; then
    echo "not a git checkout: no list of the tree's files"
    exit 77
fi
exempt='^(fuzz/corpus/|LICENSE$|.*\.md$|packaging/debian/(changelog|control\.in|copyright\.in)$)'
missing=0 checked=0
while IFS= read -r file; do
    [[ $file =~ $exempt ]] && continue
    [ -f "$file" ] || continue
    checked=$((checked + 1))
    if ! head -n 3 "$file" | grep -q 'SPDX-License-Identifier: MIT'; then
        echo "no licence line: $file"
        missing=$((missing + 1))
    fi
done <<<"$files"
if [ "$missing" -ne 0 ]; then
    echo "$missing of $checked files carry no licence line"
    exit 1
fi
echo "$checked files, each with its licence line"
