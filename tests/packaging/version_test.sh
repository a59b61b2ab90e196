#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Holds the project's version to the released 2.0.23.3, and the parts that
# show it to the project's version: the launcher's banner, its
# identification texts and the manual page. (The packages' version is the
# Debian package test's.)
# Usage: version_test.sh <configured version> <launcher> <manual page>
set -euo pipefail
version=$1 launcher=$2 page=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$version" = 2.0.23.3 ] || fail "the project's version is $version, not 2.0.23.3"
banner=$("$launcher" -v)
[[ $banner == "orvaned version $version - "* ]] || fail "banner: $banner"
texts=$(strings -a "$launcher" | grep -E '^(FileVersion: |\$Revision: )' | sort)
IFS=. read -r major minor patch tweak <<<"$version"
expected=$(printf '$Revision: %s$\nFileVersion: %s,%s,%s,%s' "$patch" "$major" "$minor" "$patch" "$tweak")
[ "$texts" = "$expected" ] || fail "identification texts: $texts"
grep -qxF "This is version $version." "$page" || fail "the manual page does not say version $version"
echo "version $version: banner, identification texts and manual page"
