#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a musl build into a staging root, builds the library guide's
# examples against its static library with the musl toolchain, checks that
# they are static, and runs them.
# Usage: examples_test.sh <musl build dir> <source dir>
set -euo pipefail
build=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
quiet() { # quiet LOG COMMAND...: the output only when the command fails
    "${@:2}" >"$1" 2>&1 || { tail -n 40 "$1" >&2; fail "${*:2}"; }
}

quiet "$work/install.log" env DESTDIR="$work/root" cmake --install "$build"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
quiet "$work/configure.log" cmake -S "$src/examples" -B "$work/examples" \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/musl.cmake" -DCMAKE_PREFIX_PATH="$work/root$prefix"
quiet "$work/build.log" cmake --build "$work/examples"
for example in spawn_pipe pidfile_daemon commit_counter; do
    headers=$(readelf -lW "$work/examples/$example")
    ! grep -q '^ *INTERP ' <<<"$headers" || fail "$example is not static"
done
bash "$src/tests/packaging/examples_check.sh" "$work/examples" "$work"
