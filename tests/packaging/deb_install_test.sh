#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the three Debian packages into a throwaway root, runs the
# launcher from its installed place, removes and purges them, and compares
# the file list before and after: nothing may be left behind.
#
# The throwaway root is an overlay of this machine's root file system whose
# changes go to a tmpfs, chrooted into inside a mount and pid namespace of
# its own: the machine's files and package database are never touched, and
# every process started in there ends with the namespace, however the test
# ends. /run, /tmp and /dev are fresh, so no service manager and no syslog
# runs in there.
#
# The maintainer scripts run per case of the table below, for a first
# install, a reinstall (an upgrade to the same version: configure with the
# old version) and the removal. "none" is the branch where no service
# manager runs: the unit is enabled, nothing is started, and invoke-rc.d,
# which finds no runlevel, starts and restarts nothing either. "sysvinit" is
# the branch of the init script: a stand-in runlevel says runlevel 2, and
# the real invoke-rc.d runs the installed init script, which starts the
# service on the install only where the engine is found, restarts it on the
# reinstall and stops it on the removal. "systemd" is the branch where a
# service manager runs, shown with a stand-in: the marker /run/systemd/system
# and a systemctl that records what it is asked; the real deb-systemd-invoke
# decides what to ask it, a start on the install where the engine is found
# and a try-restart on the reinstall. The engine is the sample engine of the
# package build, or none.
#
# Usage: deb_install_test.sh <folder with the packages and the sample engine>
set -euo pipefail
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

case ${1:-} in
--namespace)
    # In the new namespaces: build the root, run the cases in it.
    top=$2 debs=$3
    mount -t tmpfs -o mode=0755 throwaway "$top"
    mkdir "$top/upper" "$top/work" "$top/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
    root=$top/root
    mount -t proc proc "$root/proc"
    # A /dev of the nodes that programs open, without the machine's log
    # socket or terminals.
    mount -t tmpfs -o mode=0755 dev "$root/dev"
    for node in null zero full random urandom; do
        touch "$root/dev/$node"
        mount --bind "/dev/$node" "$root/dev/$node"
    done
    ln -s /proc/self/fd "$root/dev/fd"
    for fd in 0:stdin 1:stdout 2:stderr; do ln -s "/proc/self/fd/${fd%%:*}" "$root/dev/${fd#*:}"; done
    mount -t tmpfs -o mode=0755 run "$root/run"
    mount -t tmpfs -o mode=1777 tmp "$root/tmp"
    # The overlay's own changes, to tell them from the machine's: the
    # machine's files may change meanwhile, and those show through.
    mkdir "$root/tmp/upper"
    mount --bind -o ro "$top/upper" "$root/tmp/upper"
    mkdir "$root/tmp/debs"
    cp "$debs"/*.deb "$debs/orvane" "$root/tmp/debs/"
    cp "$0" "$root/tmp/deb_install_test.sh"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive bash /tmp/deb_install_test.sh --root
    ;;
--root) ;;
*)
    debs=$(cd "$1" && pwd)
    [ "$(id -u)" = 0 ] || skip "the throwaway root needs root (mount, chroot)"
    command -v unshare >/dev/null || skip "no unshare (util-linux)"
    grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
        skip "the kernel has no overlay file system"
    ls "$debs"/*.deb >/dev/null || fail "no packages in $debs"
    top=$(mktemp -d)
    trap 'rmdir "$top"' EXIT
    status=0
    unshare --mount --pid --fork --propagation private bash "$0" --namespace "$top" "$debs" || status=$?
    exit "$status"
    ;;
esac

# In the throwaway root. A policy-rc.d (a container image's forbids every
# start and stop) would hide what the scripts decide: it goes for the test.
rm -f /usr/sbin/policy-rc.d
packages=(orvaned $(cd /tmp/debs && ls liborvane-support[0-9]*_*.deb | sed 's/_.*//') liborvane-support-dev)
pidfile=/var/run/orvaned.pid
log=/tmp/dpkg.log
fail_with_log() { tail -n 30 "$log" >&2; fail "$*"; }
service=

# Every path where a package may put or leave something, with its type.
snapshot() {
    find /etc /usr /var /opt /srv /lib* /bin /sbin -xdev -printf '%y %p\n' 2>/dev/null | sort
}
# The lines of a snapshot diff that the overlay's own changes made. What
# came is in the upper layer; what went has a whiteout there, on itself or
# on a folder above it. Anything else changed on the machine underneath.
own_changes() {
    local line side path up
    while IFS= read -r line; do
        side=${line%% *} path=${line#* } # "< f /etc/x": the side, the type, the path
        path=${path#* }
        if [ "$side" = ">" ]; then
            [ -e "/tmp/upper$path" ] || [ -L "/tmp/upper$path" ] && { echo "$line"; continue; }
        else
            up=$path
            while [ -n "$up" ] && [ ! -c "/tmp/upper$up" ]; do up=${up%/*}; done
            [ -n "$up" ] && { echo "$line"; continue; }
        fi
        echo "  (the machine's, not the overlay's: $line)" >&2
    done
}
status_of() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' ' || true; }
# alive PID: the process has not ended. A zombie has: an engine of handover
# mode is reparented to this shell, the namespace's first process, which
# may not have reaped it yet.
alive() {
    local stat
    { read -r stat < "/proc/$1/stat"; } 2>/dev/null || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}
running() {
    local pid
    for pid in $(pgrep -x 'orvane|orvaned'); do alive "$pid" && return 0; done
    return 1
}

# The stand-in service manager: the marker and a systemctl that records
# its arguments. What works on files alone (--root=, as deb-systemd-helper
# asks for a preset) goes on to the real systemctl; a unit counts as enabled
# when its wants link exists.
manager_on() {
    mkdir -p /run/systemd/system
    cat > /usr/local/sbin/systemctl <<'EOF'
#!/bin/sh
echo "$*" >> /tmp/systemctl.calls
case " $* " in *" --root="*) exec /usr/bin/systemctl "$@" ;; esac
for word; do unit=$word; done
case " $* " in
    *" is-enabled "*) [ -e "/etc/systemd/system/multi-user.target.wants/$unit" ] &&
        { echo enabled; exit 0; }; echo disabled; exit 1 ;;
    *" is-active "*) exit 3 ;;
esac
exit 0
EOF
    chmod 0755 /usr/local/sbin/systemctl
    : > /tmp/systemctl.calls
}
# The stand-in runlevel, which invoke-rc.d asks by this path: runlevel 2,
# where update-rc.d puts the start link. Without it invoke-rc.d finds none,
# since the machine's is systemctl, which fails where no systemd runs.
sysvinit_on() {
    if [ -e /sbin/runlevel ] || [ -L /sbin/runlevel ]; then mv /sbin/runlevel /tmp/runlevel.machine; fi
    printf '#!/bin/sh\necho "N 2"\n' > /sbin/runlevel
    chmod 0755 /sbin/runlevel
}
sysvinit_off() {
    rm -f /sbin/runlevel
    if [ -e /tmp/runlevel.machine ] || [ -L /tmp/runlevel.machine ]; then mv /tmp/runlevel.machine /sbin/runlevel; fi
}
manager_off() { rm -rf /run/systemd /usr/local/sbin/systemctl /tmp/systemctl.calls; }
called() { grep -qE "$1" /tmp/systemctl.calls; }

# The service that the installed init script started, as the installed
# settings say: in handover mode the pid file names the engine and the
# launcher has ended; in watchdog mode it names the launcher, whose child
# runs the engine. Sets service to its id.
check_service() {
    local comm
    service=$(tr -d ' \n' 2>/dev/null < "$pidfile") || fail_with_log "the init script wrote no $pidfile"
    [[ $service =~ ^[1-9][0-9]*$ ]] || fail "$pidfile holds '$service'"
    alive "$service" || fail_with_log "$pidfile names $service, which does not run"
    comm=$(cat "/proc/$service/comm")
    case $mode in
    handover)
        [ "$comm" = orvane ] || fail "$pidfile names $comm $service, not the engine (handover mode)"
        ! pgrep -x orvaned >/dev/null || fail "the launcher still runs in handover mode" ;;
    watchdog)
        [ "$comm" = orvaned ] || fail "$pidfile names $comm $service, not the launcher (watchdog mode)"
        pgrep -x -P "$service" orvane >/dev/null || fail "the launcher $service has no engine" ;;
    *) fail "/etc/default/orvaned sets MODE=$mode" ;;
    esac
}

# The launcher from its installed place: the banner, then a watchdog run
# with the sample engine, which says when it has started through a FIFO.
run_launcher() {
    local banner version
    version=$(dpkg-query -W -f='${Version}' orvaned)
    banner=$(/usr/sbin/orvaned -v)
    [[ $banner == "orvaned version ${version%-*} "* ]] || fail "/usr/sbin/orvaned -v: $banner"
    mkfifo /tmp/engine.log
    ORVANE_SVC=global ORVANE_ENGINE_LOG=/tmp/engine.log /usr/sbin/orvaned &
    local launcher=$! line rc=0
    exec {engine_log}<>/tmp/engine.log
    read -r -t 30 line <&"$engine_log" || fail "the engine of /usr/sbin/orvaned said nothing"
    [[ $line == *"engine started"*"launcher $launcher" ]] || fail "the engine logged: $line"
    [ "$(tr -d ' \n' < "$pidfile")" = "$launcher" ] || fail "$pidfile does not name the launcher $launcher"
    kill -TERM "$launcher"
    wait "$launcher" || rc=$?
    exec {engine_log}<&-
    rm /tmp/engine.log
    [ "$rc" = 0 ] || fail "the installed launcher ended with $rc after SIGTERM"
    [ ! -e "$pidfile" ] || fail "the installed launcher left $pidfile"
    echo "  /usr/sbin/orvaned: \"$banner\"; a watchdog run with $pidfile, SIGTERM relayed, status 0"
}

# manager engine
cases=(
    "none    none"
    "none    sample"
    "sysvinit none"
    "sysvinit sample"
    "systemd none"
    "systemd sample"
)
for case in "${cases[@]}"; do
    read -r manager engine <<<"$case"
    echo "service manager: $manager, engine: $engine"
    [ "$engine" = none ] || install -m 0755 /tmp/debs/orvane /usr/local/bin/orvane
    case $manager in
    sysvinit) sysvinit_on ;;
    systemd) manager_on ;;
    esac
    before=$(snapshot)

    (cd /tmp/debs && dpkg -i ./*.deb) > "$log" 2>&1 || fail_with_log "dpkg -i"
    for package in "${packages[@]}"; do
        [ "$(status_of "$package")" = ii ] || fail_with_log "$package is not installed: $(status_of "$package")"
    done
    [ -L /etc/systemd/system/multi-user.target.wants/orvaned.service ] || fail "orvaned.service is not enabled"
    [ ! -e /etc/systemd/system/multi-user.target.wants/orvaned-handover.service ] ||
        fail "orvaned-handover.service was enabled too"
    ls /etc/rc2.d/S[0-9][0-9]orvaned >/dev/null 2>&1 || fail "update-rc.d made no start link"
    ldconfig -p | grep -q "liborvane-support\.so\.${packages[1]#liborvane-support} " ||
        fail "the ldconfig trigger did not run"
    # The init script's mode: handover unless the settings say otherwise.
    mode=$(MODE=handover; . /etc/default/orvaned > /dev/null 2>&1; echo "$MODE")
    idle="no runlevel"
    [ "$manager" = none ] || idle="runlevel 2, no engine"
    if [ "$manager" = none ] || [ "$manager:$engine" = sysvinit:none ]; then
        ! running || fail "a service was started without a service manager or an engine"
        [ ! -e "$pidfile" ] || fail "$pidfile exists without a service manager or an engine"
        echo "  installed: enabled, ldconfig ran, nothing started ($idle)"
    elif [ "$manager" = sysvinit ]; then
        check_service
        echo "  installed: enabled, started by /etc/init.d/orvaned ($mode mode: $pidfile names $(cat "/proc/$service/comm") $service)"
    elif [ "$engine" = none ]; then
        called daemon-reload || fail "no daemon-reload: $(cat /tmp/systemctl.calls)"
        ! called ' start ' || fail "started without an engine: $(cat /tmp/systemctl.calls)"
        echo "  installed: enabled, daemon-reload, no start without an engine"
    else
        called '^--quiet --system start orvaned\.service$' ||
            fail "orvaned.service was not started: $(cat /tmp/systemctl.calls)"
        echo "  installed: enabled, started (systemctl --system start orvaned.service)"
    fi
    [ "$manager:$engine" != none:sample ] || run_launcher

    # A reinstall: postinst configure with the old version, the upgrade's
    # branch.
    started=${service:-}
    [ "$manager" != systemd ] || : > /tmp/systemctl.calls
    (cd /tmp/debs && dpkg -i ./*.deb) > "$log" 2>&1 || fail_with_log "dpkg -i (a reinstall)"
    grep -q '^Unpacking orvaned .* over (' "$log" || fail_with_log "dpkg -i did not unpack over the installed orvaned"
    if [ "$manager" = none ] || [ "$manager:$engine" = sysvinit:none ]; then
        ! running || fail "the reinstall started a service without a service manager or an engine"
        [ ! -e "$pidfile" ] || fail "$pidfile exists after the reinstall"
        echo "  reinstalled: nothing started ($idle)"
    elif [ "$manager" = sysvinit ]; then
        check_service
        [ "$service" != "$started" ] || fail_with_log "the reinstall did not restart $started"
        ! alive "$started" || fail "$started still runs beside $service after the restart"
        echo "  reinstalled: restarted by /etc/init.d/orvaned ($pidfile names $(cat "/proc/$service/comm") $service, not $started)"
    else
        called '^try-restart orvaned\.service$' ||
            fail "the reinstall did not try-restart orvaned.service: $(cat /tmp/systemctl.calls)"
        ! called ' start ' || fail "the reinstall started the unit: $(cat /tmp/systemctl.calls)"
        echo "  reinstalled: try-restart (systemctl try-restart orvaned.service), no start"
    fi

    dpkg -r "${packages[@]}" > "$log" 2>&1 || fail_with_log "dpkg -r"
    [ "$(status_of orvaned)" = rc ] || fail "orvaned after its removal: $(status_of orvaned)"
    [ ! -e /usr/sbin/orvaned ] && [ ! -e /usr/lib/systemd/system/orvaned.service ] ||
        fail "the removal left the launcher or its unit"
    [ -f /etc/default/orvaned ] || fail "the removal deleted the settings file, a conffile"
    [ ! -x /etc/init.d/orvaned ] || fail "the removal left the init script executable"
    ! running || fail "something of the service runs after the removal"
    [ ! -e "$pidfile" ] || fail "the removal left $pidfile"
    if [ "$manager" = systemd ]; then
        called '^stop orvaned\.service orvaned-handover\.service$' ||
            fail "the removal did not stop the units: $(cat /tmp/systemctl.calls)"
        echo "  removed: stopped, settings kept"
    elif [ "$manager:$engine" = sysvinit:sample ]; then
        echo "  removed: stopped by /etc/init.d/orvaned (nothing runs, no $pidfile), settings kept"
    else
        echo "  removed: settings kept"
    fi

    dpkg -P "${packages[@]}" > "$log" 2>&1 || fail_with_log "dpkg -P"
    for package in "${packages[@]}"; do
        [ -z "$(status_of "$package")" ] || [ "$(status_of "$package")" = un ] ||
            fail "$package after the purge: $(status_of "$package")"
    done
    after=$(snapshot)
    changes=$(diff <(echo "$before") <(echo "$after") | grep '^[<>] ' | own_changes || true)
    [ -z "$changes" ] ||
        fail "the purge left something behind (>) or took something away (<):"$'\n'"$changes"
    echo "  purged: the file list is as before"
    case $manager in
    sysvinit) sysvinit_off ;;
    systemd) manager_off ;;
    esac
    rm -f /usr/local/bin/orvane
    service=
done
echo "install, removal and purge in a throwaway root: ok"
