#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the examples of the library guide and checks what each does.
# Usage: examples_check.sh <examples build dir> <scratch dir>
set -euo pipefail
bin=$1 work=$2/example-runs
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
status_of() { local rc=0; "$@" >"$work/out" 2>&1 || rc=$?; echo "$rc"; }

# spawn_pipe: the child's lines through the pipe, then its exit status.
out=$("$bin/spawn_pipe" printf 'one\ntwo\n')
[ "$out" = $'1: one\n2: two\nprintf exited with status 0' ] || fail "spawn_pipe printed: $out"
[ "$(status_of "$bin/spawn_pipe" no-such-program-here)" = 1 ] || fail "spawn_pipe of a missing program"
grep -qx 'no-such-program-here exited with status 69' "$work/out" || fail "spawn_pipe: $(cat "$work/out")"
echo "spawn_pipe: ok"

# pidfile_daemon: one instance per pid file, and the file goes with it.
pidfile=$work/daemon.pid
mkfifo "$work/daemon.out"
"$bin/pidfile_daemon" "$pidfile" >"$work/daemon.out" &
daemon=$!
exec {from_daemon}<"$work/daemon.out"
read -r -t 20 line <&"$from_daemon" || fail "pidfile_daemon said nothing"
[ "$line" = "process $daemon holds $pidfile" ] || fail "pidfile_daemon: $line"
[ "$(tr -d ' \n' < "$pidfile")" = "$daemon" ] || fail "the pid file does not name $daemon"
[ "$(status_of "$bin/pidfile_daemon" "$pidfile")" = 1 ] || fail "a second instance started"
grep -qx "already running as process $daemon ($pidfile)" "$work/out" || fail "second instance: $(cat "$work/out")"
kill -TERM "$daemon"
rc=0; wait "$daemon" || rc=$?
exec {from_daemon}<&-
[ "$rc" = 0 ] || fail "pidfile_daemon ended with $rc"
[ ! -e "$pidfile" ] || fail "pidfile_daemon left its pid file"
echo "pidfile_daemon: ok"

# commit_counter: a new count with the old mode, or the old file untouched.
counter=$work/counter
printf '41\n' > "$counter"
chmod 0640 "$counter"
"$bin/commit_counter" "$counter" > "$work/out"
[ "$(cat "$counter")" = 42 ] || fail "the counter holds $(cat "$counter")"
[ "$(stat -c %a "$counter")" = 640 ] || fail "the counter's mode became $(stat -c %a "$counter")"
"$bin/commit_counter" "$counter" --discard > "$work/out"
[ "$(cat "$counter")" = 42 ] || fail "a discard changed the counter to $(cat "$counter")"
ls "$work" | grep -q -- '-fta' && fail "a companion was left: $(ls "$work")"
[ "$(status_of "$bin/commit_counter" "$work/missing")" = 1 ] || fail "commit_counter of a missing file"
grep -qx "commit_open($work/missing) failed with 2" "$work/out" || fail "commit_counter: $(cat "$work/out")"
echo "commit_counter: ok"
