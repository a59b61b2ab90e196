#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Drives the generated init script with a launcher whose pid file lies in the
# build tree. Cases:
#   modes     start, status, restart and stop in both modes with the sample
#             engine and the engine's arguments from the defaults file; pid
#             files that name no process of the service
#   stubborn  stop with an engine that ignores SIGTERM, in both modes
#   survivor  stop, run by a user, with an engine that user may not signal
#             (set-user-ID root): the stop fails and the file names the engine
#   reuse     the id of a killed launcher or engine taken by another process,
#             in a private pid namespace
#   lint      the script's shell syntax, without bashisms
# Usage: init_script_test.sh <case> <init script> <pid file> <engine dir> <survivor engine>
set -euo pipefail
case_name=$1 script=$2 pidfile=$3 engine_dir=$4 survivor=$5

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "skipped: $*"; exit 77; }

if [ "$case_name" = lint ]; then
    sh -n "$script" || fail "sh -n rejects the init script"
    command -v checkbashisms >/dev/null || skip "checkbashisms is not installed (Debian: devscripts)"
    checkbashisms "$script" || fail "checkbashisms found bashisms"
    echo "init script lint: ok"
    exit 0
fi

if [ "$case_name" = reuse ] && [ "$$" -ne 1 ]; then
    # Pid 1 of a namespace of its own, so that ids are few and the next one
    # can be chosen (ns_last_pid).
    out=$(unshare --pid --fork --mount-proc true 2>&1) ||
        skip "no private pid namespace here: $out"
    exec unshare --pid --fork --mount-proc bash "$0" "$@"
fi

work=$(mktemp -d)
defaults=$work/defaults
export ORVANED_DEFAULTS=$defaults
engine=
cleanup() {
    "$script" stop >/dev/null 2>&1 || true
    # An engine that a failed stop left behind, if its id still names one.
    if [ -n "$engine" ] && [ "$(ps -o comm= -p "$engine" 2>/dev/null)" = orvane ]; then
        kill -KILL "$engine"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$(dirname "$pidfile")"
rm -f "$pidfile"

status_is() { # status_is CODE: the status action's exit status
    local rc=0; "$script" status || rc=$?
    [ "$rc" -eq "$1" ] || fail "status gave $rc, expected $1"
}
holder() { tr -d ' \n' < "$pidfile"; }
comm_of() { ps -o comm= -p "$1"; }
alive() { # alive PID: the process exists and is no zombie
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
    [[ $state != Z* ]]
}
wait_gone() { # wait_gone PID...: the processes end within 10 s
    local tries=200 pid
    for pid in "$@"; do
        while alive "$pid"; do
            tries=$((tries - 1)); [ $tries -gt 0 ] || fail "process $pid stayed"
            sleep 0.05
        done
    done
}
engine_of() { # the engine child of launcher $1; the init script's start waits for it
    pgrep -P "$1" -x orvane || fail "launcher $1 has no engine"
}
write_defaults() { # write_defaults MODE ENGINE-DIR [EXTRA-LINE]
    cat > "$defaults" <<DEFAULTS
MODE=$1
ENGINE_PATH=$2
DAEMON_ARGS="--first  second *"
export ORVANE_PIDFILE=$pidfile
${3:-}
DEFAULTS
}
# An engine that ignores SIGTERM. In handover mode it takes the pid file
# over; then it says through one FIFO that it runs and waits for ever on
# another, which nobody writes.
stubborn_engine() { # stubborn_engine DIR
    mkdir -p "$1"
    cat > "$1/orvane" <<'ENGINE'
#!/bin/sh
trap '' TERM
case :$ORVANE_SVC: in *:daemon:*) printf '%10d\n' $$ > "$ORVANE_PIDFILE" ;; esac
exec 3<> "$ENGINE_FIFOS/hold"
echo ready > "$ENGINE_FIFOS/ready"
read -r never <&3
ENGINE
    chmod +x "$1/orvane"
    mkfifo "$work/ready" "$work/hold"
}
wait_ready() { timeout 20 sh -c 'read -r line < "$1"' ready "$work/ready" || fail "the engine never ran"; }

case $case_name in
modes)
    for mode in watchdog handover; do
        write_defaults $mode "$engine_dir"
        echo "== $mode mode"
        status_is 3
        "$script" start
        status_is 0
        pid=$(holder)
        case $mode in
            watchdog) [[ $(comm_of "$pid") == orvaned* ]] || fail "pid file names $(comm_of "$pid")"
                      engine=$(engine_of "$pid") ;;
            handover) [ "$(comm_of "$pid")" = orvane ] || fail "pid file names $(comm_of "$pid")"
                      engine=$pid ;;
        esac
        # Split at blanks, and the star is no file pattern.
        args=$(tr '\0' '|' < "/proc/$engine/cmdline")
        [ "$args" = "orvaned|--first|second|*|" ] || fail "the engine was started as $args"
        "$script" start  # a second start leaves the running one alone
        [ "$(holder)" = "$pid" ] || fail "second start replaced the holder"
        "$script" restart
        status_is 0
        new=$(holder)
        [ "$new" != "$pid" ] || fail "restart kept process $pid"
        engine=$new
        if [ "$mode" = watchdog ]; then engine=$(engine_of "$new"); fi
        "$script" stop
        wait_gone "$new" "$engine"
        [ ! -e "$pidfile" ] || fail "stop left $pidfile"
        status_is 3
    done

    # start reports an engine that cannot run, in watchdog mode too, where
    # the launcher runs in the background.
    mkdir "$work/empty"
    for mode in watchdog handover; do
        echo "== $mode mode, no engine"
        write_defaults $mode "$work/empty" "PATH=$work/empty:/usr/sbin:/usr/bin:/sbin:/bin"
        if "$script" start; then fail "start succeeded without an engine"; fi
        status_is 3
    done

    # Pid files that name no process of the service: status says so, stop
    # signals nobody and succeeds, start refuses a living stranger.
    write_defaults watchdog "$engine_dir"
    sh -c 'exit 0' & dead=$!; wait $dead
    sleep 600 & stranger=$!
    for record in "$dead" "$stranger" 4294967297 garbage ""; do
        echo "== pid file \"$record\""
        printf '%10s\n' "$record" > "$pidfile"
        status_is 1
        "$script" stop || fail "stop failed on the record \"$record\""
        alive "$stranger" || fail "stop signalled process $stranger"
    done
    printf '%10d\n' "$stranger" > "$pidfile"
    if "$script" start; then fail "start beside process $stranger"; fi
    alive "$stranger" || fail "start signalled process $stranger"
    [ "$(holder)" = "$stranger" ] || fail "start rewrote the pid file"
    kill "$stranger"
    rm -f "$pidfile"
    ;;

stubborn)
    # The launcher relays SIGTERM, which the engine ignores; the stop must
    # kill, and neither the engine nor a file naming a dead process stays.
    stubborn_engine "$work/engine"
    for mode in watchdog handover; do
        echo "== $mode mode"
        write_defaults $mode "$work/engine" "export ENGINE_FIFOS=$work"
        "$script" start
        wait_ready
        pid=$(holder)
        engine=$pid
        if [ "$mode" = watchdog ]; then engine=$(engine_of "$pid"); fi
        [ "$(comm_of "$engine")" = orvane ] || fail "no stubborn engine"
        "$script" stop || fail "stop failed"
        alive "$engine" && fail "the engine $engine outlived the stop"
        alive "$pid" && fail "process $pid outlived the stop"
        [ ! -e "$pidfile" ] || fail "stop left $pidfile naming $(holder)"
        status_is 3
    done
    ;;

survivor)
    [ "$(id -u)" -eq 0 ] || skip "needs root to make a set-user-ID engine"
    id nobody >/dev/null 2>&1 || skip "no user nobody"
    as_nobody() { setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$@"; }
    mkdir "$work/engine"
    cp "$survivor" "$work/engine/orvane"
    chmod 4755 "$work/engine/orvane"
    mkfifo "$work/ready"
    chmod 755 "$work"
    run_dir=$(dirname "$pidfile")
    chown nobody "$run_dir"
    trap 'chown root "$run_dir"; cleanup' EXIT
    write_defaults watchdog "$work/engine" "export ENGINE_FIFOS=$work"
    as_nobody "$script" start
    wait_ready
    pid=$(holder)
    engine=$(engine_of "$pid")
    [ "$(ps -o ruser= -p "$engine")" = root ] ||
        skip "the engine did not become root (a nosuid file system?)"
    if as_nobody "$script" stop; then fail "stop succeeded beside the engine $engine"; fi
    alive "$engine" || fail "the engine $engine did not survive"
    alive "$pid" && fail "the launcher $pid outlived the stop"
    [ "$(holder)" = "$engine" ] || fail "the pid file names $(holder), not the engine $engine"
    as_nobody "$script" status || fail "status does not report the engine"
    # Root may end it: the engine as the file names it now.
    "$script" stop || fail "root's stop failed"
    alive "$engine" && fail "the engine $engine outlived root's stop"
    [ ! -e "$pidfile" ] || fail "root's stop left $pidfile"
    ;;

reuse)
    # The service killed without its clean-up leaves its file; another
    # program then gets the id the file names.
    for mode in watchdog handover; do
        echo "== $mode mode"
        write_defaults $mode "$engine_dir"
        "$script" start
        pid=$(holder)
        victims=$pid
        if [ "$mode" = watchdog ]; then victims="$pid $(engine_of "$pid")"; fi
        kill -KILL $victims
        wait_gone $victims
        [ "$(holder)" = "$pid" ] || fail "no file left naming $pid"
        { echo $((pid - 1)) > /proc/sys/kernel/ns_last_pid; } 2>/dev/null ||
            skip "the next process id cannot be chosen (/proc/sys/kernel/ns_last_pid)"
        sleep 600 & stranger=$!
        [ "$stranger" = "$pid" ] || fail "the stranger got id $stranger, not $pid"
        status_is 1
        "$script" stop || fail "stop failed"
        alive "$stranger" || fail "stop signalled the stranger $stranger"
        if "$script" start; then fail "start beside the stranger $stranger"; fi
        alive "$stranger" || fail "start signalled the stranger $stranger"
        kill "$stranger"
        wait "$stranger" || true
        rm -f "$pidfile"
    done
    ;;

*) fail "unknown case $case_name" ;;
esac
echo "init script $case_name: ok"
