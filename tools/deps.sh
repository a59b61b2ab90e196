# SPDX-License-Identifier: MIT
# Sourced by the tools: installs the Debian packages a fresh machine lacks
# (only as root; otherwise it names them and goes on). The output of apt-get
# is shown only when it fails.
orvaned_install_deps() {
    local wanted=("$@") missing=() p
    for p in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing: ${missing[*]}"
        local log status=0
        log=$(mktemp)
        export DEBIAN_FRONTEND=noninteractive
        { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
            >"$log" 2>&1 || status=$?
        [ "$status" -eq 0 ] || { tail -n 20 "$log" >&2; echo "installing failed: ${missing[*]}" >&2; }
        rm -f "$log"
        return "$status"
    else
        echo "missing packages (install them as root): ${missing[*]}" >&2
    fi
}
