# A booted Debian with real systemd, for tests (sourced after lib.sh): Debian 12
# (bookworm), or the suite CT_SUITE names (trixie: Debian 13).
#   container_root           the clean root (mmdebstrap), built once and cached,
#                            seen through an overlay at CT_ROOT (the cache stays clean)
#   container_fetch PKG...   apt lists and the packages PKG need, fetched from the
#                            machine's Debian mirror into a shared archive cache
#   container_network IF ADDR/CIDR GATEWAY PLUG
#                            the container's LAN interface IF, configured by its own
#                            systemd-networkd; the function PLUG makes IF on the
#                            host at each boot, and it is moved into the container
#   container_boot           boots the root with a network namespace of its own and /dev/net/tun; reboots
#                            from inside start it again, as systemd-nspawn@.service does
#   ct CMD...                runs CMD inside, with a clean environment
#   ct_apt CMD...            the same for apt, one at a time across the containers of this machine
#   container_reboot         reboots it and waits until systemd runs again
# Sets CT_ROOT (the container's file tree, seen from the host).
# The machine's cache is $OVRIN_CONTAINER_CACHE (default /var/cache/ovrin-tests).

CT_CACHE=${OVRIN_CONTAINER_CACHE:-/var/cache/ovrin-tests}
CT_SUITE=${CT_SUITE:-bookworm}
case $CT_SUITE in
    bookworm) CT_RELEASE=12 ;;
    trixie) CT_RELEASE=13 ;;
    *) echo "container.bash: unknown Debian suite '$CT_SUITE'" >&2; exit 1 ;;
esac
CT_INCLUDE=systemd,systemd-sysv,dbus,iproute2,ca-certificates
# The clean root's name changes with what it holds: a new list makes a new root.
CT_CLEAN=$CT_CACHE/debian$CT_RELEASE-systemd-$(echo "$CT_INCLUDE" | sha256sum | cut -c1-12)
CT_ARCHIVES=$CT_CACHE/debian$CT_RELEASE-apt-archives
CT_APT_LOCK=$CT_CACHE/debian$CT_RELEASE-apt.lock
CT_NAME=ovrin-$TAG
CT_ROOT=$WORK/ct-root
CT_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# Why this machine cannot boot a container, or nothing when it can try.
container_unbootable() {
    [ "$(id -u)" -eq 0 ] || { echo "needs root"; return; }
    command -v systemd-nspawn >/dev/null || { echo "systemd-nspawn missing (package systemd-container)"; return; }
    command -v mmdebstrap >/dev/null || { echo "mmdebstrap missing (package mmdebstrap)"; return; }
    grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || { echo "no overlay file system"; return; }
    return 0
}

container_root() {
    mkdir -p "$CT_CACHE"
    # One builder at a time; the others wait and use its root.
    (
        flock 9
        [ -e "$CT_CLEAN/.complete" ] && exit 0
        rm -rf "$CT_CLEAN.new"
        mmdebstrap --variant=minbase --include="$CT_INCLUDE" \
            "$CT_SUITE" "$CT_CLEAN.new" "$(bash "$OVRIN_SRC/scripts/debian_mirror.sh")" >"$WORK/mmdebstrap.log" 2>&1 || exit 1
        touch "$CT_CLEAN.new/.complete"
        rm -rf "$CT_CLEAN"
        mv "$CT_CLEAN.new" "$CT_CLEAN"
    ) 9>"$CT_CACHE/debian$CT_RELEASE-systemd.lock" || return 1
    _ct_overlay
}

_ct_overlay() {
    mkdir -p "$WORK/ct-upper" "$WORK/ct-work" "$CT_ROOT"
    mount -t overlay overlay -o "lowerdir=$CT_CLEAN,upperdir=$WORK/ct-upper,workdir=$WORK/ct-work" "$CT_ROOT"
    on_exit "umount -l $CT_ROOT"
}

# A command in the root before it boots, with the host's network; $WORK/pkg is /pkg.
_ct_run() {
    mkdir -p "$CT_ARCHIVES"
    systemd-nspawn -q --register=no --keep-unit -D "$CT_ROOT" --machine="$CT_NAME-run" \
        --bind="$CT_ARCHIVES:/var/cache/apt/archives" --bind-ro="$WORK/pkg:/pkg" \
        --setenv=DEBIAN_FRONTEND=noninteractive "$@" </dev/null
    local rc=$?
    rm -rf "/run/systemd/nspawn/propagate/$CT_NAME-run"
    return $rc
}

# container_fetch DEB-OR-PACKAGE... — debs given by host path under $WORK/pkg as /pkg/...
container_fetch() {
    (
        flock 9  # one apt at a time in the shared archive cache
        _ct_run sh -c 'apt-get update -qq && apt-get install -y -qq --download-only --no-install-recommends "$@"' \
            fetch "$@"
    ) 9>"$CT_APT_LOCK"
}

container_network() {
    CT_IF=$1 CT_PLUG=$4
    mkdir -p "$CT_ROOT/etc/systemd/network"
    printf '[Match]\nName=%s\n\n[Network]\nAddress=%s\nGateway=%s\n' "$1" "$2" "$3" \
        >"$CT_ROOT/etc/systemd/network/50-lan.network"
    _ct_run systemctl enable systemd-networkd.service >/dev/null 2>&1
}

_ct_nspawn() {
    local pid
    pid=$(pgrep -P "$CT_LOOP" -x systemd-nspawn) || return 1
    echo "$pid"
}

# The container's systemd (PID 1 inside).
ct_pid() {
    local nspawn
    nspawn=$(_ct_nspawn) || return 1
    pgrep -P "$nspawn" -x systemd
}

# apt inside the container. The archive cache is shared with every container this
# machine boots (other tests, other runs at the same time): one apt at a time.
ct_apt() { ( flock 9; ct "$@" ) 9>"$CT_APT_LOCK"; }

ct() {
    local pid
    pid=$(ct_pid) || { echo "container not running" >&2; return 1; }
    nsenter -a -t "$pid" env -i PATH="$CT_PATH" LANG=C.UTF-8 HOME=/root TERM=dumb "$@"
}

# Waits (up to $1 s) until systemd inside says it is running.
_ct_wait_running() {
    local end=$((SECONDS + $1)) state=""
    while [ $SECONDS -lt $end ]; do
        if ct_pid >/dev/null 2>&1; then
            state=$(ct systemctl is-system-running 2>/dev/null) || true
            [ "$state" = running ] && return 0
            [ "$state" = degraded ] && break
        fi
        sleep 0.2
    done
    echo "container state: ${state:-no systemd}" >&2
    ct systemctl --failed --no-pager >&2 2>/dev/null || true
    return 1
}

container_boot() {
    mkdir -p "$CT_ARCHIVES"
    # A network namespace of its own, so that /proc/sys/net is writable inside.
    # (nspawn would move a host interface in by itself, but refuses interfaces
    # that udev has not seen, and this host has no udev.) Exit status 133 is a
    # reboot asked for from inside: boot again.
    (
        while :; do
            systemd-nspawn -q -b -D "$CT_ROOT" --machine="$CT_NAME" --register=no --keep-unit --console=pipe \
                --private-network --bind="$CT_ARCHIVES:/var/cache/apt/archives" --bind-ro="$WORK/pkg:/pkg" &
            nspawn=$!
            if [ -n "${CT_IF:-}" ]; then
                for _ in $(seq 300); do
                    init=$(pgrep -P $nspawn -x systemd) && break
                    sleep 0.1
                done
                if [ -n "$init" ]; then
                    "$CT_PLUG" && ip link set "$CT_IF" netns "$init" || echo "could not plug $CT_IF into the container"
                fi
            fi
            wait $nspawn
            rc=$?
            [ $rc -eq 133 ] && [ ! -e "$WORK/ct-stop" ] || exit $rc
        done
    ) </dev/null >>"$WORK/console.log" 2>&1 &
    CT_LOOP=$!
    on_exit "container_stop"
    _ct_wait_running 120
}

container_reboot() {
    local old
    old=$(ct_pid)
    ct systemctl reboot 2>/dev/null  # the answer may be lost as the bus goes down
    local end=$((SECONDS + 60))
    while [ $SECONDS -lt $end ]; do
        local now
        now=$(ct_pid 2>/dev/null) || now=""
        if [ -n "$now" ] && [ "$now" != "$old" ]; then
            _ct_wait_running 120
            return
        fi
        sleep 0.2
    done
    echo "the container did not come back after the reboot" >&2
    return 1
}

_ct_alive() {  # a process that is there and not a zombie
    local st
    st=$(ps -o stat= -p "$1" 2>/dev/null) && [ "${st#Z}" = "$st" ]
}

container_stop() {
    [ -n "${CT_LOOP:-}" ] || return 0
    touch "$WORK/ct-stop"  # the boot loop ends instead of booting again
    local nspawn
    nspawn=$(_ct_nspawn 2>/dev/null) || nspawn=""
    if [ -n "$nspawn" ]; then
        kill -TERM "$nspawn" 2>/dev/null  # nspawn shuts the container down in order
        for _ in $(seq 150); do _ct_alive "$nspawn" || break; sleep 0.2; done
        kill -9 "$nspawn" 2>/dev/null
    fi
    kill -9 "$CT_LOOP" 2>/dev/null
    wait "$CT_LOOP" 2>/dev/null
    rm -rf "/run/systemd/nspawn/propagate/$CT_NAME"
    CT_LOOP=""
}
