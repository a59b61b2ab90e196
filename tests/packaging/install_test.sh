#!/usr/bin/env bash
# Installs one form of the support library, with the launcher, into a staging
# root (DESTDIR) and checks where every file lands; then builds the consumers
# (find_package and pkg-config) and the installed examples against it and
# runs them.
# Usage: install_test.sh static|shared <build dir> <source dir> <prefix>
#                        <libdir> <full sysconfdir> <pid-file path>
# The static form installs <build dir>. The shared form configures and builds
# the project once more in a scratch directory, with BUILD_SHARED_LIBS=ON and
# without its tests, using the compilers and settings of <build dir>.
set -euo pipefail
form=$1 build=$2 src=$3 prefix=$4 libdir=$5 sysconfdir=$6 pidfile=$7
here=$src/tests/packaging
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
quiet() { # quiet LOG COMMAND...: the output only when the command fails
    "${@:2}" >"$1" 2>&1 || { tail -n 40 "$1" >&2; fail "$2 ${*:3}"; }
}

case $form in
    static) ;;
    shared)
        settings=()
        for name in CMAKE_BUILD_TYPE CMAKE_C_COMPILER CMAKE_CXX_COMPILER CMAKE_INSTALL_PREFIX \
                    ORVANED_WERROR ORVANED_DAEMON_NAME ORVANED_ENGINE_NAME ORVANED_PIDFILE_PATH; do
            settings+=("-D$name=$(cached "$name")")
        done
        quiet "$work/configure.log" cmake -S "$src" -B "$work/build" -DBUILD_SHARED_LIBS=ON \
            -DORVANED_TESTS=OFF "${settings[@]}"
        quiet "$work/build.log" cmake --build "$work/build" -j "$(nproc)"
        build=$work/build
        ;;
    *) fail "unknown form $form" ;;
esac

root=$work/root
DESTDIR=$root cmake --install "$build" >"$work/install.log"
# Everything under the staging root, /etc included, nothing on the machine.
while read -r file; do
    [ -e "$root$file" ] || fail "$file was not installed under DESTDIR"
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

# The library in the installed form and no other.
case $form in
    static)
        [ -f "$lib/liborvane-support.a" ] || fail "no static library"
        if ls "$lib"/liborvane-support.so* 2>/dev/null; then fail "a shared library was installed"; fi
        ;;
    shared)
        [ ! -e "$lib/liborvane-support.a" ] || fail "the static library was installed"
        [ "$(readlink "$lib/liborvane-support.so")" = liborvane-support.so.2 ] || fail "no link .so -> .so.2"
        so=$lib/$(readlink "$lib/liborvane-support.so.2")
        [ -f "$so" ] || fail "liborvane-support.so.2 links to nothing"
        dynamic=$(readelf -d "$so")
        grep -qF 'Library soname: [liborvane-support.so.2]' <<<"$dynamic" || fail "soname: $dynamic"
        needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr '\n' ' ')
        [ "$needed" = "libc.so.6 " ] || fail "the shared library needs $needed"
        bash "$here/exports_check.sh" "$so" "$p/include/orvane-support"
        echo "shared library $(basename "$so"): soname liborvane-support.so.2, needs $needed"
        ;;
esac

# Links the installed library in its form: dynamically or not at all.
check_linked() {
    if readelf -d "$1" | grep -q 'NEEDED.*liborvane-support\.so\.2'; then
        [ "$form" = shared ] || fail "$1 needs a shared library that the static form lacks"
    else
        [ "$form" = static ] || fail "$1 does not use the shared library"
    fi
}

export CONSUMER_TOKENS=one:two
quiet "$work/consumer.log" cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$p"
quiet "$work/consumer.log" cmake --build "$work/consumer"
check_linked "$work/consumer/consumer"
out=$("$work/consumer/consumer")
echo "$out"
[[ $out == "consumer: sh at /"*"/sh" ]] || fail "consumer printed: $out"

flags=$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs orvane-support)
echo "pkg-config: $flags"
cc -Wall -Wextra -Werror "$here/consumer/consumer.c" $flags -Wl,-rpath,"$lib" -o "$work/consumer-c"
check_linked "$work/consumer-c"
out=$("$work/consumer-c")
echo "$out"
[[ $out == "consumer (C): sh at /"*"/sh" ]] || fail "C consumer printed: $out"

# The examples of the library guide, from where they are installed.
quiet "$work/examples.log" cmake -S "$p/share/doc/orvaned/examples" -B "$work/examples" \
    -DCMAKE_PREFIX_PATH="$p" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror"
quiet "$work/examples.log" cmake --build "$work/examples"
bash "$here/examples_check.sh" "$work/examples" "$work"
echo "install of the $form library, consumers and examples: ok"
