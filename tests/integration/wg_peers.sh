#!/usr/bin/env bash
# The native peer backend against real WireGuard (wireguard-go through wg-quick):
# a server namespace and a client namespace joined by a veth pair. A client added
# while the server runs connects and pings the server; removed while connected,
# it is cut off; a client file with a stale key fails the pairing check; 250
# clients added to the running server are all live with unique, lowest-free
# addresses.
source "$OVRIN_SRC/tests/integration/lib.sh"
command -v wireguard-go >/dev/null || { echo "SKIP: wireguard-go not installed"; exit 0; }
umask 077

SNS=ovs$TAG CNS=ovc$TAG SIF=wgs$TAG CIF=wgc$TAG
netns_add "$SNS"
netns_add "$CNS"
veth "$SNS" vs$TAG 10.201.0.1/24 "$CNS" vc$TAG 10.201.0.2/24

mkdir -p "$WORK/srv" "$WORK/cli" "$WORK/stub" "$WORK/tmp"
CONF=$WORK/srv/$SIF.conf
cat >"$CONF" <<CONF
[Interface]
PrivateKey = $(wg genkey)
Address = 10.8.0.1/24
ListenPort = 51820
CONF
# Client files carry a DNS line; wg-quick hands it to resolvconf.
printf '#!/bin/sh\ncat >/dev/null\nexit 0\n' >"$WORK/stub/resolvconf"
chmod 755 "$WORK/stub/resolvconf"

D() { in_ns "$SNS" env TMPDIR="$WORK/tmp" "$OVRIN_BUILD/tests/drivers/wg_driver" --conf "$CONF" \
        --clients "$WORK/clients" --iface "$SIF" --endpoint 10.201.0.1 --allowed 10.8.0.0/24 "$@"; }
json() { /usr/bin/python3 -c "import json,sys; d=json.load(sys.stdin); $1"; }
client_up() {
    cp "$WORK/clients/$1.conf" "$WORK/cli/$CIF.conf"
    in_ns "$CNS" env PATH="$WORK/stub:$PATH" wg-quick up "$WORK/cli/$CIF.conf" >/dev/null 2>&1
}
on_exit "in_ns $CNS wg-quick down $WORK/cli/$CIF.conf"
on_exit "in_ns $SNS wg-quick down $CONF"

D up "$CONF" "$SIF" >/dev/null 2>&1 || fail "tunnel::up did not raise the server"
wait_for 60 wg show "$SIF" || fail "server interface not up"
D up "$CONF" "$SIF" || fail "second up must be a no-op"

# --- a client added while the server runs connects ---
D add phone >"$WORK/phone.json"
PHONE_KEY=$(json 'print(d["public_key"])' <"$WORK/phone.json")
expect_eq "$(json 'print(d["address"])' <"$WORK/phone.json")" 10.8.0.2 "first address"
wg show "$SIF" dump | cut -f1 | grep -qx "$PHONE_KEY" || fail "peer not applied to the running server"
expect_contains "$(cat "$WORK/clients/phone.conf")" "Endpoint = 10.201.0.1:51820" "client file"
expect_eq "$(stat -c %a "$WORK/clients/phone.conf")" 600 "client file mode"
client_up phone || fail "client interface did not come up"
wait_for 60 in_ns "$CNS" ping -c1 -W1 10.8.0.1 || fail "client cannot ping the server"
in_ns "$CNS" ping -c3 -i0.2 -W1 10.8.0.1 >/dev/null || fail "pings lost"
D handshake "$SIF" | json 'assert d["online"] and d["rx"] > 0, d' || fail "server handshake record"
D connected | json '
c = [r for r in d if r["Name"] == "phone"][0]
assert c["connected"] is True, c
assert c["Virtual IP"] == "10.8.0.2", c
assert c["Remote IP"].startswith("10.201.0.2:"), c
assert c["Bytes Received"] != "0B" and c["Bytes Sent"] != "0B", c
assert c["Last Seen"] != "never", c' || fail "connected_clients does not show the live client"
expect_eq "$(D pair phone)" true "pairing of a fresh client"
pass "client added while running connects and pings"

# --- removed while connected: gone from the interface, cut off ---
expect_eq "$(D remove phone)" true "remove_client"
wg show "$SIF" dump | cut -f1 | grep -qx "$PHONE_KEY" && fail "removed peer still in wg show dump"
[ -e "$WORK/clients/phone.conf" ] && fail "client file left behind"
sleep 0.5
in_ns "$CNS" ping -c2 -i0.3 -W1 10.8.0.1 >/dev/null 2>&1 && fail "removed client can still ping"
expect_eq "$(D remove phone)" false "second remove"
pass "client removed while connected is cut off"

# --- a stale client file no longer pairs ---
D add phone2 >/dev/null
expect_eq "$(D pair phone2)" true "fresh pairing"
sed -i "s|^PrivateKey = .*|PrivateKey = $(wg genkey)|" "$WORK/clients/phone2.conf"
expect_eq "$(D pair phone2)" false "pairing with a stale key"
D remove phone2 >/dev/null
pass "stale client file fails the pairing check"

# --- 250 clients on the running server ---
D add-many c 250 || fail "adding 250 clients"
expect_eq "$(wg show "$SIF" dump | tail -n +2 | wc -l)" 250 "live peers"
D check "$WORK/tmp" >/dev/null || fail "server files inconsistent after 250 adds"
/usr/bin/python3 - "$CONF" <<'PY' || fail "addresses not unique and lowest-free"
import sys, re
text = open(sys.argv[1]).read()
ips = re.findall(r"^AllowedIPs = 10\.8\.0\.(\d+)/32$", text, re.M)
assert sorted(map(int, ips)) == list(range(2, 252)), ips
PY
live=$(wg show "$SIF" dump | tail -n +2 | cut -f1 | sort)
file=$(grep '^PublicKey = ' "$CONF" | sed 's/^PublicKey = //' | sort)
[ "$live" = "$file" ] || fail "running peers differ from the server file"
[ -z "$(ls -A "$WORK/tmp")" ] || fail "temporary key files left: $(ls "$WORK/tmp")"
pass "250 clients live, unique lowest-free addresses"
