#!/usr/bin/env bash
# Serving through a relay, for real. A server behind a "CGNAT" router (WAN in
# 100.64.0.0/10, nothing gets in) asks the development backend for a relay by
# itself, raises wg-relay to a relay host namespace that forwards a UDP port
# down the tunnel (DNAT + SNAT), and lowers its server MTU to the marked 1340.
# A client on the "internet" side connects through the relay's client port and
# pings the server's VPN address. A relay order "disable" brings it back to
# direct and restores the server file byte for byte.
#
#   client 11.0.1.20 ── inet ── 11.0.0.10 relay (wg 10.99.0.1, port 51999)
#                        │
#                    100.64.0.2 cgnat router ── 192.168.77.2 server (wg0 10.8.0.1)
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tools/devbackend.sh"
source "$OVRIN_SRC/tests/integration/tools/relay_world.sh"

NI=oi$TAG NR=orl$TAG NC=ocg$TAG NS=osv$TAG NK=ocl$TAG
for ns in $NI $NR $NC $NS $NK; do netns_add "$ns"; done
veth $NI i-r$TAG 11.0.0.1/24 $NR r-i$TAG 11.0.0.10/24
veth $NI i-k$TAG 11.0.1.1/24 $NK k-i$TAG 11.0.1.20/24
veth $NI i-c$TAG 100.64.0.1/30 $NC c-i$TAG 100.64.0.2/30
veth $NC c-s$TAG 192.168.77.1/24 $NS s-c$TAG 192.168.77.2/24
in_ns $NR ip route add default via 11.0.0.1
in_ns $NK ip route add default via 11.0.1.1
in_ns $NC ip route add default via 100.64.0.1
in_ns $NS ip route add default via 192.168.77.1
for ns in $NI $NC $NR; do in_ns $ns sysctl -qw net.ipv4.ip_forward=1; done
# The carrier's NAT: out is fine, nothing new comes in.
in_ns $NC iptables -t nat -A POSTROUTING -o c-i$TAG -j MASQUERADE
in_ns $NC iptables -A FORWARD -i c-i$TAG -m conntrack --ctstate NEW -j DROP

# The backend on the internet side; its control interface stays inside that namespace.
export DEVBACKEND_NETNS=$NI
devbackend_start --host 11.0.0.1 --san 11.0.0.1
on_exit devbackend_stop
field() { /usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1]); [d:=d[k] for k in sys.argv[2:]]; print(d)' "$@"; }

# The relay host: a WireGuard interface that will learn the server's tunnel key
# from the backend, and the client port forwarded into the tunnel.
RIF=wr$TAG
relay_host_up $NR $RIF 11.0.0.10

# The server namespace gets a private /run/wireguard, so its interfaces may use
# the real names (wg0, wg-relay) whatever runs beside this test.
private_wireguard $NS
sv() { nsenter -t "$HOLDER" -m -n "$@"; }

DATA=$WORK/data
mkdir -p "$DATA/clients"
SRV_PRIV=$(wg genkey); SRV_PUB=$(echo "$SRV_PRIV" | wg pubkey)
CL_PRIV=$(wg genkey); CL_PUB=$(echo "$CL_PRIV" | wg pubkey)
cat >"$DATA/wg0.conf" <<EOF
[Interface]
PrivateKey = $SRV_PRIV
Address = 10.8.0.1/24
ListenPort = 51820

[Peer]
PublicKey = $CL_PUB
AllowedIPs = 10.8.0.2/32
EOF
chmod 600 "$DATA/wg0.conf"
cp "$DATA/wg0.conf" "$WORK/wg0.orig"
sv wg-quick up "$DATA/wg0.conf" >/dev/null 2>&1 || fail "server tunnel"

DEVICE_ID=relay-it-$TAG
devbackend_ctl POST /control/link "{\"device_id\": \"$DEVICE_ID\"}" >/dev/null
cat >"$WORK/config.yaml" <<EOF
data_dir: $DATA
device_id: $DEVICE_ID
backend:
  url: $DEVBACKEND_URL
wireguard:
  backend: native
  interface: wg0
  server_conf: $DATA/wg0.conf
  configs_dir: $DATA/clients
upnp:
  discovery_wait: 1
network:
  upnp_wan_timeout: 1
  echo_timeout: 1
  ip_echo_services: ["http://11.0.0.1:9", null, null]
  probe_host: 11.0.0.1
  probe_port: 9
EOF

drive() {  # STEP — one step of the coordinator, run inside the server namespace
    sv env OVRIN_CONFIG="$WORK/config.yaml" OVRIN_RELAY_STEP="$1" OVRIN_DEVBACKEND_URL="$DEVBACKEND_URL" \
        OVRIN_DEVBACKEND_CA="$DEVBACKEND_CA" OVRIN_EMAIL=demo@ovrin.test OVRIN_PASSWORD=demo-password \
        "$OVRIN_BUILD/tests/unit_tandrel_relay" --gtest_filter="RelayHostDrive.*" 2>&1
}

out=$(drive request) || { echo "$out"; fail "relay request"; }
expect_contains "$out" "[  PASSED  ] 1 test" "request step"
expect_contains "$out" "Enabling relay mode: could not open the port on the router (no UPnP)." "request lines"
CLIENT_EP=$(echo "$out" | sed -n 's/^client_endpoint=//p')
[ -n "$CLIENT_EP" ] || fail "no client endpoint"
grep -qx "MTU = 1340  # ovrin-relay" "$DATA/wg0.conf" || fail "marked MTU line missing: $(cat "$DATA/wg0.conf")"
sv ip link show wg0 | grep -q "mtu 1340" || fail "server interface not at MTU 1340"
pass "relay requested after two blocked checks; wg-relay up; server MTU 1340 (marked)"

# The relay learns the key that the backend registered, and forwards the port.
relay_json=$(devbackend_ctl GET /control/relay)
KEY=$(field "$relay_json" registered_key)
TUN_IP=$(field "$relay_json" record tunnel_ip)
expect_eq "$KEY" "$(sv wg show wg-relay public-key)" "registered tunnel key"
in_ns $NR wg set $RIF peer "$KEY" allowed-ips "$TUN_IP/32"
CPORT=${CLIENT_EP##*:}
in_ns $NR iptables -t nat -A PREROUTING -i r-i$TAG -p udp --dport "$CPORT" -j DNAT --to-destination "$TUN_IP:51820"
in_ns $NR iptables -t nat -A POSTROUTING -o $RIF -p udp -d "$TUN_IP" --dport 51820 -j SNAT --to-source 10.99.0.1
handshaken() { [ "$(sv wg show wg-relay latest-handshakes | awk '{print $2}')" -gt 0 ]; }
wait_for 60 handshaken || fail "no handshake on wg-relay"
pass "relay tunnel handshake with the key the backend registered"

KIF=wk$TAG
cat >"$WORK/$KIF.conf" <<EOF
[Interface]
PrivateKey = $CL_PRIV
Address = 10.8.0.2/24
MTU = 1340

[Peer]
PublicKey = $SRV_PUB
Endpoint = $CLIENT_EP
AllowedIPs = 10.8.0.1/32
PersistentKeepalive = 25
EOF
chmod 600 "$WORK/$KIF.conf"
in_ns $NK wg-quick up "$WORK/$KIF.conf" >/dev/null 2>&1 || fail "client tunnel"
on_exit "ip netns exec $NK wg-quick down $WORK/$KIF.conf"
wait_for 60 in_ns $NK ping -c 1 -W 1 10.8.0.1 || fail "client cannot reach the server through the relay"
pass "client on the internet side pings 10.8.0.1 through $CLIENT_EP"

out=$(drive disable) || { echo "$out"; fail "relay disable order"; }
expect_contains "$out" "[  PASSED  ] 1 test" "disable step"
cmp -s "$DATA/wg0.conf" "$WORK/wg0.orig" || fail "server file not restored: $(cat "$DATA/wg0.conf")"
sv wg show wg-relay >/dev/null 2>&1 && fail "wg-relay still up"
[ -e "$DATA/wg-relay.conf" ] && fail "wg-relay.conf left behind: a restarted agent would adopt relay mode"
sv ip link show wg0 | grep -q "mtu 1340" && fail "server MTU not restored"
pass "relay order disable: direct again, wg-relay down, server file restored byte for byte"
