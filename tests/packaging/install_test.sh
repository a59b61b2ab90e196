#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build, both forms of the support library with the launcher,
# into a staging root (DESTDIR) and checks where every file lands; then
# builds the consumers (find_package and pkg-config), a program that defines
# every internal name of the library, and the installed examples against one
# form of the library and runs them.
# Usage: install_test.sh static|shared <build dir> <source dir> <prefix>
#                        <libdir> <full sysconfdir> <pid-file path> <version>
set -euo pipefail
form=$1 build=$2 src=$3 prefix=$4 libdir=$5 sysconfdir=$6 pidfile=$7 version=$8
here=$src/tests/packaging
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
quiet() { # quiet LOG COMMAND...: the output only when the command fails
    "${@:2}" >"$1" 2>&1 || { tail -n 40 "$1" >&2; fail "$2 ${*:3}"; }
}
case $form in static | shared) ;; *) fail "unknown form $form" ;; esac

root=$work/root
DESTDIR=$root cmake --install "$build" >"$work/install.log"
# Everything under the staging root, /etc included, nothing on the machine.
while read -r file; do
    [ -e "$root$file" ] || [ -L "$root$file" ] || fail "$file was not installed under DESTDIR"
done < "$build/install_manifest.txt"

p=$root$prefix lib=$root$prefix/$libdir
for file in "$p/sbin/orvaned" "$root$sysconfdir/init.d/orvaned"; do
    [ -x "$file" ] || fail "$file is not installed as a program"
done
for file in "$p/lib/systemd/system/orvaned.service" "$p/lib/systemd/system/orvaned-handover.service" \
            "$root$sysconfdir/default/orvaned" "$p/share/orvaned/hardening.conf" \
            "$p/share/man/man8/orvaned.8" "$p/share/doc/orvaned/library.md" \
            "$p/share/doc/orvaned/examples/CMakeLists.txt" \
            "$p/include/orvane-support/process/spawn.h" "$lib/pkgconfig/orvane-support.pc" \
            "$lib/cmake/orvane-support/orvane-supportConfig.cmake"; do
    [ -f "$file" ] || fail "$file is not installed"
done
[ ! -e "$p/bin/orvane" ] || fail "the sample engine was installed without its option"
if find "$p/include" -name '*_internal.h' | grep .; then
    fail "private headers were installed"
fi

# The manual page of this build: its FILES section names the pid file, and
# man finds and renders it.
grep -qxF ".It Pa $pidfile" "$p/share/man/man8/orvaned.8" || fail "the manual page does not name $pidfile"
page=$(MANPATH=$p/share/man MANWIDTH=80 man -P cat orvaned 2>"$work/man.log") ||
    fail "man orvaned: $(cat "$work/man.log")"
for text in "$pidfile" EXAMPLES "ORVANE_SVC=global orvaned"; do
    grep -qF -- "$text" <<<"$page" || fail "man orvaned shows no \"$text\""
done
echo "man orvaned: $(grep -c . <<<"$page") lines, FILES names $pidfile"

# Both forms, each exporting what the headers declare and nothing else.
major=${version%%.*}
[ -f "$lib/liborvane-support.a" ] || fail "no static library"
[ "$(readlink "$lib/liborvane-support.so")" = "liborvane-support.so.$major" ] || fail "no link .so -> .so.$major"
[ "$(readlink "$lib/liborvane-support.so.$major")" = "liborvane-support.so.$version" ] ||
    fail "liborvane-support.so.$major does not link to liborvane-support.so.$version"
so=$lib/liborvane-support.so.$version
[ -f "$so" ] && [ ! -x "$so" ] || fail "$so is missing or executable"
dynamic=$(readelf -d "$so")
grep -qF "Library soname: [liborvane-support.so.$major]" <<<"$dynamic" || fail "soname: $dynamic"
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr '\n' ' ')
[ "$needed" = "libc.so.6 " ] || fail "the shared library needs $needed"
bash "$here/exports_check.sh" "$so" "$p/include/orvane-support"
bash "$here/exports_check.sh" "$lib/liborvane-support.a" "$p/include/orvane-support"
echo "shared library $(basename "$so"): soname liborvane-support.so.$major, needs $needed"

# Links the installed library in the form under test: dynamically or not at all.
check_linked() {
    if readelf -d "$1" | grep -q "NEEDED.*liborvane-support\.so\.$major"; then
        [ "$form" = shared ] || fail "$1 needs the shared library instead of the static one"
    else
        [ "$form" = static ] || fail "$1 does not use the shared library"
    fi
}
# The CMake package's orvane::support is the shared form unless the project
# asks for the static one; pkg-config's -l finds the shared one first.
export PKG_CONFIG_PATH=$lib/pkgconfig
read -r -a cflags <<<"$(pkg-config --cflags orvane-support)"
read -r -a libs <<<"$(pkg-config --libs orvane-support)"
echo "pkg-config: ${cflags[*]} ${libs[*]}"
cmake_form=()
if [ "$form" = static ]; then
    cmake_form=(-DORVANE_SUPPORT_STATIC=ON)
    libs=(-Wl,-Bstatic "${libs[@]}" -Wl,-Bdynamic)
fi

export CONSUMER_TOKENS=one:two
quiet "$work/consumer.log" cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$p" \
    "${cmake_form[@]}"
quiet "$work/consumer.log" cmake --build "$work/consumer"
check_linked "$work/consumer/consumer"
out=$("$work/consumer/consumer")
echo "$out"
[[ $out == "consumer: sh at /"*"/sh" ]] || fail "consumer printed: $out"

cc -Wall -Wextra -Werror "${cflags[@]}" "$here/consumer/consumer.c" "${libs[@]}" -Wl,-rpath,"$lib" \
    -o "$work/consumer-c"
check_linked "$work/consumer-c"
out=$("$work/consumer-c")
echo "$out"
[[ $out == "consumer (C): sh at /"*"/sh" ]] || fail "C consumer printed: $out"

# A program may define any name that the headers do not declare: every
# global name of the library's internal form that the installed form keeps
# to itself is defined by this program too, as zeroed data. The library's
# own calls must reach its own definitions, never these.
nm -g --defined-only "$build/lib/liborvane-support-internal.a" |
    awk 'NF == 3 && $2 ~ /[A-Z]/ {print $3}' | sort -u > "$work/library-names"
bash "$here/exports_check.sh" --list "$p/include/orvane-support" > "$work/declared"
comm -23 "$work/library-names" "$work/declared" > "$work/internal-names"
[ -s "$work/internal-names" ] || fail "the internal form has no internal names to define"
{
    echo "/* Generated by install_test.sh: the library's internal names, defined here. */"
    echo "#define _POSIX_C_SOURCE 200809L"
    echo "#include <stddef.h>"
    sed 's/.*/unsigned char &[256];/' "$work/internal-names"
    echo "static unsigned char *const defined[] = {"
    sed 's/.*/    &,/' "$work/internal-names"
    echo "};"
    echo "static const char *const names[] = {"
    sed 's/.*/    "&",/' "$work/internal-names"
    echo "};"
    cat "$here/consumer/internal_names.c"
} > "$work/internal-names.c"
cc -Wall -Wextra -Werror "${cflags[@]}" "$work/internal-names.c" "${libs[@]}" \
    -Wl,-rpath,"$lib" -o "$work/internal-names" 2>"$work/internal-names.log" ||
    fail "a program defining the library's internal names does not link: $(head -n 5 "$work/internal-names.log")"
check_linked "$work/internal-names"
out=$(cd "$work" && "$work/internal-names") || fail "the program defining the internal names: $out"
echo "$out"

# The examples of the library guide, from where they are installed.
quiet "$work/examples.log" cmake -S "$p/share/doc/orvaned/examples" -B "$work/examples" \
    -DCMAKE_PREFIX_PATH="$p" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" "${cmake_form[@]}"
quiet "$work/examples.log" cmake --build "$work/examples"
for example in spawn_pipe pidfile_daemon commit_counter; do
    check_linked "$work/examples/$example"
done
bash "$here/examples_check.sh" "$work/examples" "$work"
echo "install with both library forms; consumers and examples against the $form one: ok"
