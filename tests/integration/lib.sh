# Shared helpers for integration tests (sourced). Each test gets a unique short tag
# so that its namespaces and WireGuard interface names never clash with a test
# running beside it; everything registered here is removed on exit.
set -euo pipefail

: "${OVRIN_BUILD:?OVRIN_BUILD must point at the build folder}"
: "${OVRIN_SRC:?OVRIN_SRC must point at the source folder}"
BIN="$OVRIN_BUILD/bin"

# 4 random hex digits: short, since interface names are limited to 15 characters.
TAG=${TAG:-$(printf '%04x' $((RANDOM ^ $$ & 0xffff)))}
WORK=$(mktemp -d "/tmp/ovrin-it-$TAG-XXXX")
_NETNS=()
_PIDS=()
_CLEANUP=()

cleanup() {
    local rc=$?
    set +e
    for ((i=${#_CLEANUP[@]}-1; i>=0; i--)); do eval "${_CLEANUP[$i]}" >/dev/null 2>&1; done
    # Quietly: bash would report each background job it had to kill.
    {
        for pid in "${_PIDS[@]}"; do kill "$pid"; done
        sleep 0.2
        for pid in "${_PIDS[@]}"; do kill -9 "$pid"; done
        for ns in "${_NETNS[@]}"; do
            # End every process still inside the namespace (wireguard-go, daemons).
            for pid in $(ip netns pids "$ns"); do kill -9 "$pid"; done
            ip netns del "$ns"
        done
    } 2>/dev/null
    [ "${KEEP_WORK:-0}" = 1 ] || rm -rf "$WORK"
    exit $rc
}
trap cleanup EXIT
# A command that fails outside a test (set -e) names itself instead of ending the test silently.
trap 'echo "FAIL: line $LINENO of ${BASH_SOURCE[0]##*/}: \"$BASH_COMMAND\" failed (exit status $?)" >&2' ERR
trap 'exit 130' INT TERM

# on_exit "command ..." — run at cleanup, last registered first.
on_exit() { _CLEANUP+=("$*"); }
# track_pid PID — killed at cleanup.
track_pid() { _PIDS+=("$1"); }

# netns_add NAME — creates namespace "$NAME" (use names with $TAG in them) with lo up.
netns_add() {
    ip netns add "$1"
    _NETNS+=("$1")
    ip -n "$1" link set lo up
}

# veth NS1 IF1 ADDR1 NS2 IF2 ADDR2 — a veth pair between two namespaces with addresses (CIDR).
veth() {
    ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
    ip -n "$1" addr add "$3" dev "$2"
    ip -n "$4" addr add "$6" dev "$5"
    ip -n "$1" link set "$2" up
    ip -n "$4" link set "$5" up
}

# in_ns NS cmd... — run a command inside a namespace.
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# wait_for SECONDS cmd... — retry a command every 0.1 s until it succeeds.
wait_for() {
    local limit=$1; shift
    local end=$((SECONDS + limit))
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -ge $end ] && return 1
        sleep 0.1
    done
}

# private_etc [--wireguard DIR] [--systemd] cmd... — run a command that changes
# the system's own folders (start at boot, the /etc/wireguard link, sysctl.d)
# with private copies of them, empty or (/etc/wireguard) the given folder, so
# the machine's real ones stay untouched. --systemd also makes the machine look
# booted with systemd to the command (see as_if_systemd).
private_etc() {
    local wg="" sd=0
    if [ "${1:-}" = --wireguard ]; then wg=$2; shift 2; fi
    if [ "${1:-}" = --systemd ]; then sd=1; shift; mkdir -p /run/systemd; fi
    unshare --mount --propagation private sh -c '
        wg=$1 sd=$2; shift 2
        for d in /etc/systemd/system /etc/wireguard /etc/sysctl.d; do
            [ -d "$d" ] && mount -t tmpfs tmpfs "$d"
        done
        [ -z "$wg" ] || mount --bind "$wg" /etc/wireguard
        [ "$sd" = 0 ] || { mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system; }
        exec "$@"' sh "$wg" "$sd" "$@"
}

# as_if_systemd cmd... — run a command in a private mount namespace where
# /run/systemd/system exists, so the programs take this machine for one booted
# with systemd (the stub systemctl answers for it); the machine's own /run is
# untouched.
as_if_systemd() {
    mkdir -p /run/systemd
    unshare --mount --propagation private sh -c \
        'mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && exec "$@"' sh "$@"
}

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }
expect_eq() { [ "$1" = "$2" ] || fail "${3:-value}: expected '$2', got '$1'"; }
expect_contains() { case "$1" in *"$2"*) ;; *) fail "${3:-text} does not contain '$2': $1";; esac; }

# _hold_mounts NS SCRIPT ARGS... — a process inside NS holding a private mount
# namespace that SCRIPT (sh, given ARGS) sets up; sets HOLDER once it is ready.
_hold_mounts() {
    local ns=$1 script=$2; shift 2
    mkdir -p /run/wireguard
    rm -f "$WORK/holder.$ns.ready"
    ip netns exec "$ns" unshare --mount --propagation private \
        sh -c "set -e; $script"' && touch "$0" && exec sleep 100000' "$WORK/holder.$ns.ready" "$@" &
    HOLDER=$!
    track_pid "$HOLDER"
    wait_for 60 test -f "$WORK/holder.$ns.ready" || fail "private folders in $ns"
}

# private_wireguard NS — a process holding a mount namespace inside NS with its
# own /run/wireguard, so that WireGuard interfaces there may use any name
# (wg0, wg-relay) whatever runs beside the test; sets HOLDER. Run commands
# there with: nsenter -t "$HOLDER" -m -n CMD...
private_wireguard() {
    _hold_mounts "$1" 'mount -t tmpfs tmpfs /run/wireguard'
}

# systemctl_stub DIR — the systemctl stand-in in DIR (put DIR first on PATH);
# it keeps unit states in $OVRIN_STUB_DIR, under the root $OVRIN_STUB_ROOT.
systemctl_stub() {
    mkdir -p "$1"
    ln -sf "$OVRIN_SRC/tests/stubs/systemctl" "$1/systemctl"
    ln -sf "$OVRIN_SRC/tests/stubs/_common.sh" "$1/_common.sh"
}

# private_system NS — like private_wireguard, with /etc/wireguard (the folder
# $WORK/etc-wireguard), /etc/systemd/system and /etc/sysctl.d private as well,
# systemd running there as far as /run/systemd/system tells,
# so a program run there (nsenter -t "$HOLDER" -m -n CMD...) changes the
# system's folders and WireGuard interfaces of nobody else; sets HOLDER. Run
# the program with env "${STUB_ENV[@]}": systemctl is then the stand-in, which
# keeps unit states in $WORK/stub and runs wg-quick itself for a wg-quick@ unit.
private_system() {
    mkdir -p "$WORK/etc-wireguard" "$WORK/stubroot/run/systemd/system"
    # systemd counts as the init there too (/run/systemd/system, which only the
    # private namespace sees; an empty /run/systemd outside tells nobody anything).
    mkdir -p /run/systemd
    _hold_mounts "$1" '
        mount -t tmpfs tmpfs /run/wireguard
        mount -t tmpfs tmpfs /run/systemd
        mkdir /run/systemd/system
        mount -t tmpfs tmpfs /etc/systemd/system
        mount -t tmpfs tmpfs /etc/sysctl.d
        mount --bind "$1" /etc/wireguard' "$WORK/etc-wireguard"
    systemctl_stub "$WORK/stubbin"
    STUB_ENV=(PATH="$WORK/stubbin:$PATH" OVRIN_STUB_DIR="$WORK/stub" OVRIN_STUB_ROOT="$WORK/stubroot" OVRIN_STUB_WG_QUICK=1)
}

# tools_without DIR TOOL... — fills DIR with links to every program of the
# system's own folders except the named ones: put DIR first on PATH (or make it
# the whole PATH) and a program run there finds those tools missing.
tools_without() {
    local dir=$1 d f n skip
    shift
    mkdir -p "$dir"
    for d in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
        for f in "$d"/*; do
            n=${f##*/}
            for skip in "$@"; do [ "$n" = "$skip" ] && continue 2; done
            [ -e "$dir/$n" ] || ln -s "$f" "$dir/$n"
        done
    done
}

# no_dns NS — name lookups inside NS go to a loopback address where nothing
# answers, so they fail at once instead of leaving the machine.
no_dns() {
    mkdir -p "/etc/netns/$1"
    echo "nameserver 127.0.0.1" >"/etc/netns/$1/resolv.conf"
    on_exit "rm -rf /etc/netns/$1"
}

# tcp_acceptor NS ADDR PORT — accepts TCP connections on ADDR:PORT inside NS and
# closes them at once (the target of a connectivity probe).
tcp_acceptor() {
    ip netns exec "$1" /usr/bin/python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(16)
while True:
    c, _ = s.accept(); c.close()' "$2" "$3" &
    track_pid $!
}

# answer_probe NS — answers the agent's default connectivity probe (TCP to
# 8.8.8.8:53) inside NS, where that address is then ours.
answer_probe() {
    ip -n "$1" addr add 8.8.8.8/32 dev lo
    tcp_acceptor "$1" 8.8.8.8 53
}

# desktop_world — a private Xvfb display with a system tray host (trayer) on it,
# as on a user's desktop; exports DISPLAY. Xvfb picks a free display itself.
desktop_world() {
    local shown=$WORK/xvfb.display
    : >"$shown"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$shown" 2>"$WORK/xvfb.log" &
    track_pid $!
    wait_for 60 test -s "$shown" || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
    export DISPLAY=:$(head -n1 "$shown")
    trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
        >/dev/null 2>"$WORK/trayer.log" &
    track_pid $!
    wait_for 60 xwin tray || fail "trayer never took the tray: $(cat "$WORK/trayer.log")"
    # No session bus: a saved session goes to session.json and nothing autostarts.
    export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/ovrin-test-bus
    export XDG_RUNTIME_DIR=$WORK/xdg-runtime
    mkdir -p -m 700 "$XDG_RUNTIME_DIR"
}
# xwin list|close ID|tray — the windows on the test display (tools/xwin.py).
xwin() { /usr/bin/python3 "$OVRIN_SRC/tests/integration/tools/xwin.py" "$@"; }

# drv_start CMD... — runs a driver that answers line commands
# (tests/drivers/*_driver) as a coprocess, its standard error appended to
# $WORK/driver.log; drv_ask COMMAND puts its answer line in $ANSWER and fails
# on an error answer. DRV_PROC is the driver's process.
drv_start() {
    coproc DRV { exec "$@" 2>>"$WORK/driver.log"; }
    # Copies: bash unsets DRV and DRV_PID as soon as it reaps the driver.
    DRV_IN=${DRV[1]} DRV_OUT=${DRV[0]} DRV_PROC=$DRV_PID
    track_pid "$DRV_PROC"
}
drv_ask() {
    echo "$1" >&"$DRV_IN"
    IFS= read -r -t 120 ANSWER <&"$DRV_OUT" || { tail -30 "$WORK/driver.log"; fail "no answer to $1"; }
    case "$ANSWER" in '{"error"'*) tail -30 "$WORK/driver.log"; fail "$1: $ANSWER";; esac
}

# server_tunnel APP DATA ENDPOINT_HOST — the WireGuard server as the server
# manager leaves it, inside the namespace of private_wireguard (through `sv`):
# DATA/wg0.conf (10.8.0.1/24, port 51820) up, and down again at exit; and
# APP/config.ini for the agent: the development backend (with its CA when it
# speaks TLS), interface wg0 reached at ENDPOINT_HOST, data in DATA.
server_tunnel() {
    local app=$1 data=$2 endpoint=$3
    mkdir -p "$app" "$data"
    printf '[Interface]\nPrivateKey = %s\nAddress = 10.8.0.1/24\nListenPort = 51820\n' "$(wg genkey)" >"$data/wg0.conf"
    chmod 600 "$data/wg0.conf"
    sv wg-quick up "$data/wg0.conf" >/dev/null 2>&1 || fail "server tunnel"
    on_exit "nsenter -t $HOLDER -m -n wg-quick down $data/wg0.conf"
    {
        printf '[backend]\nbase_url = %s\n' "$DEVBACKEND_URL"
        if [ -n "${DEVBACKEND_CA:-}" ]; then printf 'ca_file = %s\n' "$DEVBACKEND_CA"; fi
        printf '[wireguard]\ninterface_name = wg0\nendpoint_host = %s\n[agent]\ndata_dir = %s\nwait_for_lock = 2\n' \
            "$endpoint" "$data"
    } >"$app/config.ini"
}
