#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds consumers against it,
# with find_package and with pkg-config, then runs them.
# Usage: install_test.sh <build dir> <consumer source dir>
set -euo pipefail
build=$1 consumer=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/sbin/orvaned"
test ! -e "$work/prefix/bin/orvane"   # the sample engine stays out by default
test -f "$work/prefix/include/orvane-support/process/spawn.h"
if find "$work/prefix/include" -name '*_internal.h' | grep -q .; then
    echo "private headers were installed" >&2; exit 1
fi
export CONSUMER_TOKENS=one:two
cmake -S "$consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
out=$("$work/consumer/consumer")
echo "$out"
[[ $out == "consumer: sh at /"*"/sh" ]]
pc=$(find "$work/prefix" -name orvane-support.pc)
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs orvane-support)
echo "pkg-config: $flags"
gcc -Wall -Wextra -Werror "$consumer/consumer.c" $flags -o "$work/consumer-c"
out=$("$work/consumer-c")
echo "$out"
[[ $out == "consumer (C): sh at /"*"/sh" ]]
echo "install and consumers: ok"
