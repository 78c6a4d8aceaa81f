#!/usr/bin/env bash
# The main job: sets up and builds the project, then shows the agent at work
# against the development backend. Everything happens on this machine, inside
# two network namespaces made for the run: a server with its WireGuard server
# and the notify agent, and a client that connects through the tunnel.
# OVRIN_DEMO_SKIP_BUILD=1 skips setup and build (the integration test uses it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "$(id -u)" != 0 ]; then
    echo "The demo makes network namespaces and WireGuard interfaces: run it as root." >&2
    exit 1
fi

export OVRIN_SRC=$root
export OVRIN_BUILD=${OVRIN_BUILD:-${OVRIN_BUILD_DIR:-$root/build}}
if [ "${OVRIN_DEMO_SKIP_BUILD:-0}" != 1 ]; then
    echo "Installing the Debian packages the project needs..."
    bash scripts/setup.sh
    echo "Building (all cores) into $OVRIN_BUILD..."
    OVRIN_BUILD_DIR=$OVRIN_BUILD bash scripts/build.sh >/dev/null
fi
[ -x "$OVRIN_BUILD/bin/notify" ] || { echo "Demo failed: $OVRIN_BUILD/bin/notify is missing (build first)." >&2; exit 1; }

# Namespaces, processes and the temp folder are removed on exit by lib.sh.
source "$root/tests/integration/lib.sh"
source "$root/tests/integration/tools/notify_lib.sh"

STEP=""
fail() { echo "Demo failed during \"$STEP\": $*" >&2; exit 1; }
trap 'echo "Demo failed during \"$STEP\" (command: $BASH_COMMAND)" >&2' ERR
step() { STEP=$1; echo; echo "==> $1"; }
say() { echo "    $*"; }

started=$SECONDS
echo "Ovrin Server demo: development backend, agent and WireGuard, all on this machine."

step "Starting the development backend and the server's WireGuard interface"
notify_setup
say "backend: $DEVBACKEND_URL (inside namespace $SRV, test CA $DEVBACKEND_CA)"
say "WireGuard server: interface $WGS, tunnel address 10.8.0.1, UDP port 51820"

step "Linking this machine to the account"
# The backend registers the device and answers its ready provisioning record;
# the agent reads its credentials from agent.yaml in its data folder.
jq -r '"device_token: \(.device_token | tojson)\nemail: \(.email | tojson)\nws_token: \(.ws_token | tojson)"' \
    "$WORK/prov.json" >"$DATA/agent.yaml"
chmod 600 "$DATA/agent.yaml"
say "device dev$TAG registered for $EMAIL"
say "credentials written to $DATA/agent.yaml"

step "Starting the notify agent"
# ip netns exec replaces itself with notify, so that $! is notify itself.
ip netns exec "$SRV" "$BIN/notify" --config "$CONF" >>"$WORK/notify.log" 2>&1 &
NOTIFY_PID=$!
track_pid "$NOTIFY_PID"
devbackend_wait status 1 30 || { notify_log >&2; fail "no status message reached the backend"; }
devbackend_wait open 1 20 "&channel=commands" || { notify_log >&2; fail "the command channel did not open"; }
say "status channel connected: the backend has the first status message"
say "command channel connected: the agent is ready for orders"

step "The backend asks the agent for a new client \"phone\""
devbackend_ctl POST /control/command '{"mode": "add", "name": "phone", "days_expiration": 30,
    "comment": "demo", "wait": 60}' >/dev/null
devbackend_wait posts 1 20 "&view=add-user-notify/" || { notify_log >&2; fail "the agent did not report the new client"; }
peers=$(in_ns "$SRV" wg show "$WGS" allowed-ips)
[ -n "$peers" ] || fail "no peer in the WireGuard server"
say "peer added to the running server: ${peers#*$'\t'}"
say "the agent reported the client to the backend"

step "The backend asks for the client's configuration"
devbackend_ctl POST /control/command '{"mode": "url", "name": "phone", "vpn_name": "home", "wait": 60}' >/dev/null
devbackend_wait posts 1 20 "&view=get-ovpn-file-notify/" || { notify_log >&2; fail "no configuration was uploaded"; }
WGC=wgc$TAG
devbackend_ctl GET /control/client-conf/phone >"$WORK/$WGC.conf"
chmod 600 "$WORK/$WGC.conf"
say "phone.conf uploaded by the agent and fetched from the backend:"
sed -e 's/^\(PrivateKey\|PresharedKey\) = .*/\1 = (hidden)/' -e 's/^/      /' "$WORK/$WGC.conf"

step "Bringing the client up in its own namespace"
CLI=ncli$TAG
netns_add "$CLI"
# The client reaches the server's endpoint address over a veth link.
veth "$SRV" vs$TAG 10.77.0.1/24 "$CLI" vc$TAG 10.77.0.2/24
# wg-quick hands the DNS line to resolvconf; the namespace has none to change.
printf '#!/bin/sh\ncat >/dev/null\nexit 0\n' >"$WORK/bin/resolvconf"
chmod +x "$WORK/bin/resolvconf"
in_ns "$CLI" env PATH="$WORK/bin:$PATH" wg-quick up "$WORK/$WGC.conf" >"$WORK/wgc-up.log" 2>&1 \
    || { cat "$WORK/wgc-up.log" >&2; fail "wg-quick up failed for the client"; }
on_exit "ip netns exec $CLI env PATH=$WORK/bin:$PATH wg-quick down $WORK/$WGC.conf"
say "client interface $WGC up in namespace $CLI ($(grep -m1 '^Address' "$WORK/$WGC.conf" | cut -d= -f2 | xargs))"

step "Handshake and ping through the tunnel"
# The first packet starts the handshake.
in_ns "$CLI" ping -c 1 -W 2 10.8.0.1 >/dev/null 2>&1 || true
wait_for 10 sh -c "ip netns exec $CLI wg show $WGC latest-handshakes | awk '{exit \$2 == 0}'" \
    || fail "no handshake with the server: $(in_ns "$CLI" wg show "$WGC")"
hs=$(in_ns "$CLI" wg show "$WGC" latest-handshakes | awk '{print $2}')
say "handshake with the server done $(( $(date +%s) - hs )) s ago"
out=$(in_ns "$CLI" ping -c 3 -i 0.2 -W 2 10.8.0.1) || { echo "$out" >&2; fail "no answer through the tunnel"; }
say "ping 10.8.0.1 (the server's tunnel address):"
echo "$out" | grep -E 'packets transmitted|rtt' | sed 's/^/      /'

step "Cleaning up"
say "stopping the agent, the backend and WireGuard; removing namespaces $SRV, $CLI and $WORK"
echo
echo "Demo finished successfully in $((SECONDS - started)) s."
