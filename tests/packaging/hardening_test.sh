#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the options of the hardening drop-in with the launcher and the sample
# engine, in both modes, without systemd:
# - run: the options marked [run]; both modes start, hand over and stop as
#   they should under an equivalent of them (a private mount namespace with
#   the same read-only and private mounts, and setpriv --no-new-privs);
# - calls: the options marked [calls]; every system call and socket family of
#   a traced run of each mode is one that they allow, and no call changes the
#   personality or makes a namespace.
# The options marked so in the drop-in must be exactly the ones checked here.
# Usage: hardening_test.sh run|calls <drop-in> <launcher> <pid file> <engine dir>
#                          <sanitized: 0 or 1>
# Ends with status 77 (skipped) where the check cannot be made: without root
# or the tools; for run, with the tree where the options hide it; for calls,
# in a sanitizer build, whose runtimes make system calls of their own.
set -euo pipefail
export LC_ALL=C
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# One mode of a supervised run, synchronised on the engine's log lines,
# which come through a FIFO. RUN may put a tracer before the launcher.
scenario() { # scenario MODE WORKDIR
    local mode=$1 dir=$2 starter holder log line rc=0
    rm -f "$pidfile"
    mkdir -p "$(dirname "$pidfile")"
    mkfifo "$dir/engine.log"
    exec {log}<>"$dir/engine.log"
    expect() { # expect TEXT: a log line holding TEXT within 20 s
        while read -r -t 20 line <&"$log"; do
            [[ $line == *"$1"* ]] && return 0
        done
        fail "$mode mode: no engine line \"$1\""
    }
    case $mode in
        watchdog) svc=global ;;
        handover) svc=global:daemon ;;
    esac
    ORVANE_SVC=$svc ORVANE_ENGINE_LOG=$dir/engine.log ORVANE_PIDFILE=$pidfile \
        PATH=$engine_dir:$PATH ${RUN:-} "$launcher" &
    starter=$!
    expect "engine started"
    if [ "$mode" = watchdog ]; then
        holder=$(tr -d ' \n' < "$pidfile")
        [[ $(ps -o comm= -p "$holder") == orvaned* ]] || fail "watchdog mode: the pid file names $holder"
        kill -TERM "$holder"
        expect "received signal 15"
        wait "$starter" || rc=$?
        [ "$rc" = 0 ] || fail "watchdog mode: the launcher ended with $rc"
    else
        expect "took pid file"
        holder=$(tr -d ' \n' < "$pidfile")
        [ "$(ps -o comm= -p "$holder")" = orvane ] || fail "handover mode: the pid file names $holder"
        kill -TERM "$holder"
        expect "received signal 15"
        # Only now: a tracer of the launcher ends with the engine it follows.
        wait "$starter" || rc=$?
        [ "$rc" = 0 ] || fail "handover mode: the launcher ended with $rc"
    fi
    local tries=200
    while [ -e "$pidfile" ]; do
        tries=$((tries - 1)); [ $tries -gt 0 ] || fail "$mode mode: the pid file stayed"
        sleep 0.05
    done
    exec {log}<&-
    rm -f "$dir/engine.log"
}

# Inside the private mount namespace: the equivalents, then one scenario.
if [ "${1:-}" = --confined ]; then
    shift
    mode=$1 dir=$2 dropin=$3 launcher=$4 pidfile=$5 engine_dir=$6
    readonly_tree() { # readonly_tree DIR: DIR and every mount below it read-only
        [ -d "$1" ] || return 0
        mount --rbind "$1" "$1"
        awk -v d="$1" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo |
            while read -r m; do mount -o remount,bind,ro "$m"; done
    }
    for d in /usr /boot /efi /etc; do readonly_tree "$d"; done        # ProtectSystem=full
    for d in /home /root /run/user; do readonly_tree "$d"; done        # ProtectHome=read-only
    for d in /tmp /var/tmp; do mount -t tmpfs -o mode=1777 tmpfs "$d"; done  # PrivateTmp=yes
    for d in /proc/sys /sys; do readonly_tree "$d"; done              # ProtectKernelTunables=yes,
    if touch /etc/.orvaned-probe 2>/dev/null; then                    # ProtectControlGroups=yes
        rm -f /etc/.orvaned-probe; fail "/etc stayed writable"
    fi
    RUN="setpriv --no-new-privs --"                                   # NoNewPrivileges=yes
    scenario "$mode" "$dir"
    exit 0
fi

check=$1 dropin=$2 launcher=$3 pidfile=$4 engine_dir=$5 sanitized=$6
work=$(dirname "$(dirname "$pidfile")")
case $check in
    run)
        [ "$(id -u)" = 0 ] || skip "a private mount namespace needs root"
        for tool in unshare setpriv; do
            command -v "$tool" >/dev/null || skip "$tool is not installed"
        done
        for path in "$launcher" "$engine_dir" "$pidfile"; do
            case $path in
                /tmp/*|/var/tmp/*) skip "$path lies in a directory that PrivateTmp= hides" ;;
            esac
        done
        case $pidfile in
            /usr/*|/etc/*|/boot/*|/home/*|/root/*|/run/user/*)
                skip "the pid file $pidfile lies in a directory that the options make read-only" ;;
        esac
        ;;
    calls)
        [ "$sanitized" = 0 ] || skip "the sanitizer runtimes make system calls of their own"
        for tool in strace systemd-analyze; do
            command -v "$tool" >/dev/null || skip "$tool is not installed"
        done
        ;;
    *) fail "unknown check $check" ;;
esac
work=$(mktemp -d -p "$work")
trap 'rm -rf "$work"' EXIT

# The drop-in's marks against what this test checks.
marked() { # marked TAG: the option lines after a "# [TAG]" comment, up to the next mark
    awk -v mark="# [$1]" '/^# \[/ { on = index($0, mark) == 1; next } on && /^[A-Z]/' "$dropin"
}
run_options=$'NoNewPrivileges=yes\nPrivateTmp=yes\nProtectControlGroups=yes\nProtectHome=read-only\nProtectKernelTunables=yes\nProtectSystem=full'
call_options=$'LockPersonality\nRestrictAddressFamilies\nRestrictNamespaces\nSystemCallArchitectures\nSystemCallErrorNumber\nSystemCallFilter'
if [ "$check" = run ]; then
    [ "$(marked run | sort)" = "$run_options" ] || fail "the drop-in marks [run]: $(marked run | tr '\n' ' ')"
    for mode in watchdog handover; do
        unshare --mount --propagation private -- \
            bash "$0" --confined "$mode" "$work" "$dropin" "$launcher" "$pidfile" "$engine_dir"
        echo "$mode mode under the [run] options: started, stopped, pid file gone"
    done
    exit 0
fi

[ "$(marked calls | sed 's/=.*//' | sort)" = "$call_options" ] ||
    fail "the drop-in marks [calls]: $(marked calls | tr '\n' ' ')"
option() { marked calls | sed -n "s/^$1=//p"; }
for mode in watchdog handover; do
    RUN="strace -f -qq -o $work/trace.$mode" scenario "$mode" "$work"
done
cat "$work"/trace.* > "$work/trace"

# SystemCallFilter=: every call in the allowed groups, expanded.
expand() { # expand NAME...: system call names, groups resolved
    local name
    for name; do
        case $name in
            @*) expand $(systemd-analyze syscall-filter "$name" | sed -n '2,$p' | sed 's/^ *//; /^#/d; /^$/d') ;;
            *) echo "$name" ;;
        esac
    done
}
expand $(option SystemCallFilter) | sort -u > "$work/allowed"
sed -nE 's/^[0-9]+ +([a-z_0-9]+)\(.*/\1/p' "$work/trace" | sort -u > "$work/called"
[ -s "$work/called" ] || fail "the traces hold no system call"
denied=$(comm -23 "$work/called" "$work/allowed" | tr '\n' ' ')
[ -z "$denied" ] || fail "SystemCallFilter=$(option SystemCallFilter) denies $denied"
[ "$(option SystemCallErrorNumber)" = EPERM ] || fail "SystemCallErrorNumber=$(option SystemCallErrorNumber)"
# RestrictAddressFamilies=: the families of every socket.
families=$(sed -nE 's/^[0-9]+ +socket\((AF_[A-Z0-9]+).*/\1/p' "$work/trace" | sort -u | tr '\n' ' ')
for family in $families; do
    [[ " $(option RestrictAddressFamilies) " == *" $family "* ]] ||
        fail "RestrictAddressFamilies=$(option RestrictAddressFamilies) denies $family"
done
# LockPersonality=, RestrictNamespaces=: no such change at all.
if grep -E '^[0-9]+ +(personality\([^0]|unshare\(|setns\()|CLONE_NEW' "$work/trace"; then
    fail "a call that LockPersonality= or RestrictNamespaces= denies"
fi
# SystemCallArchitectures=native: launcher and engine are of this machine.
native=$(readelf -h /proc/self/exe | sed -n 's/ *Machine: *//p')
for program in "$launcher" "$engine_dir/orvane"; do
    [ "$(readelf -h "$program" | sed -n 's/ *Machine: *//p')" = "$native" ] || fail "$program is not native"
done
echo "[calls] options: $(wc -l < "$work/called") system calls, all in $(option SystemCallFilter);" \
     "socket families: ${families% }; no personality or namespace change"
