#!/usr/bin/env bash
# Drives the generated init script through start, status, restart and stop in
# both modes with the sample engine, with the engine's arguments from the
# defaults file, and checks status on a stale pid file.
# Usage: init_script_test.sh <init script> <pid file> <engine dir>
set -euo pipefail
script=$1 pidfile=$2 engine_dir=$3
work=$(mktemp -d)
defaults=$work/defaults
export ORVANED_DEFAULTS=$defaults
cleanup() {
    "$script" stop >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$(dirname "$pidfile")"
rm -f "$pidfile"

fail() { echo "FAIL: $*" >&2; exit 1; }
status_is() { # status_is CODE
    local rc=0; "$script" status || rc=$?
    [ "$rc" -eq "$1" ] || fail "status gave $rc, expected $1"
}
holder() { tr -d ' \n' < "$pidfile"; }
comm_of() { ps -o comm= -p "$1"; }
wait_gone() { # the pid file's holder ends within 10 s
    local tries=200
    while [ -e "$pidfile" ] || kill -0 "$1" 2>/dev/null; do
        tries=$((tries - 1)); [ $tries -gt 0 ] || fail "process $1 or its pid file stayed"
        sleep 0.05
    done
}

engine_of() { # the engine child of launcher $1, once it has executed, within 10 s
    local tries=200
    until pgrep -P "$1" -x orvane; do
        tries=$((tries - 1)); [ $tries -gt 0 ] || fail "launcher $1 started no engine"
        sleep 0.05
    done
}

for mode in watchdog handover; do
    cat > "$defaults" <<DEFAULTS
MODE=$mode
ENGINE_PATH=$engine_dir
DAEMON_ARGS="--first  second *"
export ORVANE_PIDFILE=$pidfile
DEFAULTS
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
    "$script" stop
    wait_gone "$new"
    status_is 3
done

echo "== stale pid file"
sh -c 'exit 0' & dead=$!; wait $dead
printf '%10d\n' "$dead" > "$pidfile"
status_is 1
rm -f "$pidfile"
echo "init script: ok"
