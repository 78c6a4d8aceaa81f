#!/usr/bin/env bash
# Try the desktop program on this machine without touching it: the development
# backend with a demo account, and ovrin-server on your display, both inside a
# network namespace of their own, where the program makes and runs its real
# WireGuard server. Once you have signed in and made this machine the account's
# server, a demo VPN client ("phone") is ordered through the backend and
# connects from a second namespace, so you see it appear and turn connected.
# Quitting the program (or Ctrl+C here) removes everything again.
#
#   bash scripts/try-desktop.sh          (as root, or it asks sudo)
# OVRIN_TRY_SKIP_BUILD=1 skips setup and build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" != 0 ]; then
    echo "The try-out makes network namespaces and WireGuard interfaces: asking sudo." >&2
    export XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
    exec sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR,OVRIN_TRY_SKIP_BUILD,OVRIN_BUILD \
        bash "$0" "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: run this from a desktop session (DISPLAY or WAYLAND_DISPLAY is not set)." >&2
    exit 1
fi

export OVRIN_SRC=$root
export OVRIN_BUILD=${OVRIN_BUILD:-$root/build}
if [ "${OVRIN_TRY_SKIP_BUILD:-0}" != 1 ]; then
    echo "Installing the Debian packages the project needs..."
    bash "$root/scripts/setup.sh"
    echo "Building into $OVRIN_BUILD..."
    OVRIN_BUILD_DIR=$OVRIN_BUILD bash "$root/scripts/build.sh" >/dev/null
fi
[ -x "$OVRIN_BUILD/bin/ovrin-server" ] || { echo "$OVRIN_BUILD/bin/ovrin-server is missing (build first)." >&2; exit 1; }

# Namespaces, processes and the temp folder are removed on exit.
source "$root/tests/integration/lib.sh"
source "$root/tools/devbackend.sh"
say() { echo "    $*"; }
trap 'echo "Interrupted; cleaning up."; exit 130' INT TERM

# The server namespace (backend, program, its WireGuard server) and the client's.
NS=try$TAG NC=tryc$TAG
netns_add "$NS"
netns_add "$NC"
veth "$NS" ts$TAG 10.79.0.1/24 "$NC" tc$TAG 10.79.0.2/24
ip -n "$NS" route add default via 10.79.0.2
# Nothing outside: name lookups and the public-address services fail at once.
no_dns "$NS"
answer_probe "$NS"

export DEVBACKEND_NETNS=$NS
devbackend_start >/dev/null
# A plan without the relay: clients come in directly at 10.79.0.1.
devbackend_ctl POST /control/account '{"plan": {"name": "free", "relay": false}, "vpn_name": "Try-out"}' >/dev/null

# The program's system folders are private ones: /run/wireguard, /etc/wireguard,
# /etc/systemd/system and /etc/sysctl.d. Service management is a stand-in that
# keeps its state in the temp folder and runs wg-quick for the wg-quick@ unit,
# so nothing reaches this machine's own systemd.
private_system "$NS"
on_exit "nsenter -t $HOLDER -m -n wg-quick down wg-server"

APP=$WORK/app
DATA=$WORK/data
mkdir -p "$APP" "$DATA"
cp "$OVRIN_BUILD/bin/ovrin-server" "$APP/ovrin-server"
ln -s "$root/assets" "$APP/assets"
cat >"$APP/config.ini" <<INI
[backend]
base_url = $DEVBACKEND_URL
ca_file = $DEVBACKEND_CA
[wireguard]
endpoint_host = 10.79.0.1
[agent]
data_dir = $DATA
INI

echo "Ovrin Server try-out: everything runs in namespaces $NS and $NC, and in $WORK."
say "sign in with demo@ovrin.test and the password demo-password"
say "answer Yes when asked to make this machine the server of the account"
say "no router answers UPnP here, so the window reports that the relay is needed; the demo client comes in directly all the same"
say "quit from the tray icon's menu (or press Ctrl+C here) to end and clean up"

# The demo client: once this machine serves the account, the backend orders a
# client and its configuration is brought up in the client namespace.
demo_client() {
    exec >>"$WORK/client.log" 2>&1
    devbackend_wait open 1 3600 "&channel=commands" || return 0
    devbackend_ctl POST /control/command '{"mode": "add", "name": "phone", "wait": 60}' >/dev/null
    devbackend_ctl POST /control/command '{"mode": "url", "name": "phone", "wait": 60}' >/dev/null
    devbackend_wait posts 1 120 "&view=get-ovpn-file-notify/" || return 0
    local conf=$WORK/wgt$TAG.conf
    devbackend_ctl GET /control/client-conf/phone | sed 's|^AllowedIPs = .*|AllowedIPs = 10.8.0.1/32|' >"$conf"
    chmod 600 "$conf"
    mkdir -p "$WORK/clientbin"
    printf '#!/bin/sh\ncat >/dev/null\nexit 0\n' >"$WORK/clientbin/resolvconf"
    chmod 755 "$WORK/clientbin/resolvconf"
    ip netns exec "$NC" env PATH="$WORK/clientbin:$PATH" wg-quick up "$conf"
    echo "demo client up"
    # A ping now and then keeps the client's handshake fresh.
    while ip netns exec "$NC" ping -c 1 -W 2 10.8.0.1 >/dev/null 2>&1 || true; do sleep 20; done
}
demo_client &
track_pid $!
on_exit "ip netns exec $NC env PATH=$WORK/clientbin:$PATH wg-quick down $WORK/wgt$TAG.conf"
( wait_for 3600 grep -q "demo client up" "$WORK/client.log" && say "the demo client \"phone\" is up: watch it connect in the clients table" ) &
track_pid $!

# The program, on your display, inside the server namespace with the private folders.
nsenter -t "$HOLDER" -m -n env "${STUB_ENV[@]}" "$APP/ovrin-server" --no-admin 2>"$WORK/ovrin-server.log" &
APP_PID=$!
track_pid "$APP_PID"
say "ovrin-server is running (its log: $WORK/ovrin-server.log)"
set +e
wait "$APP_PID"
rc=$?
set -e
echo "ovrin-server ended ($rc); cleaning up."
