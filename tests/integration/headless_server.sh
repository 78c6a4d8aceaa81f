#!/usr/bin/env bash
# A headless machine's own WireGuard server: the .conf the program creates comes up
# with wg-quick inside a namespace, masquerades the VPN network without naming an
# outgoing interface, and leaves no rule behind when it goes down. `ovrin status`
# then reports it running (systemd and its units are the test stand-ins), and its
# output carries no escape sequences in a pipe, with the separator the locale allows.
source "$OVRIN_SRC/tests/integration/lib.sh"

ns="ovs$TAG"
iface="ovs$TAG"
data="$WORK/ovrin"
conf="$WORK/wg/$iface.conf"
netns_add "$ns"

OVRIN_IT_DATA=$data OVRIN_IT_CONF=$conf "$OVRIN_BUILD/tests/unit_tandrel_system" \
    --gtest_filter=ServidorLinuxDriver.CreateFromEnvironment >"$WORK/driver.log" 2>&1 || { cat "$WORK/driver.log"; fail "driver"; }
expect_contains "$(cat "$WORK/driver.log")" "WireGuard server created in $conf (network 10.8.0.0/24, port 51820/udp)."
expect_eq "$(stat -c %a "$conf")" 600 "mode of the server .conf"
expect_eq "$(cat "$data/servidor-wireguard-de-ovrin")" "$conf" "marker"

on_exit "ip netns exec $ns wg-quick down $conf"
in_ns "$ns" wg-quick up "$conf" >"$WORK/up.log" 2>&1 || { cat "$WORK/up.log"; fail "wg-quick up"; }
wait_for 60 in_ns "$ns" wg show "$iface" || fail "interface not up"
nat=$(in_ns "$ns" iptables -t nat -S POSTROUTING)
expect_contains "$nat" "-A POSTROUTING -s 10.8.0.0/24 ! -d 10.8.0.0/24 -j MASQUERADE" "NAT rules"
case "$nat" in *" -o "*) fail "the NAT rule names an outgoing interface: $nat";; esac
expect_eq "$(in_ns "$ns" sysctl -n net.ipv4.ip_forward)" 1 "forwarding"
expect_contains "$(in_ns "$ns" iptables -S FORWARD)" "-A FORWARD -i $iface -j ACCEPT" "FORWARD rules"
pass "server up with its NAT"

# ovrin status, with systemd and the units played by the stand-ins
export PATH="$OVRIN_SRC/tests/stubs:$PATH" OVRIN_STUB_DIR="$WORK/stubs" OVRIN_STUB_ROOT="$WORK/root"
mkdir -p "$OVRIN_STUB_ROOT/run/systemd/system" "$OVRIN_STUB_DIR/systemd/active" "$OVRIN_STUB_DIR/systemd/enabled"
for u in ovrin-upnp ovrin-notify; do touch "$OVRIN_STUB_DIR/systemd/active/$u.service" "$OVRIN_STUB_DIR/systemd/enabled/$u.service"; done
cat >"$WORK/config.yaml" <<YAML
data_dir: $data
upnp_conf: $data/UPNP_conf.yaml
wireguard:
  backend: native
  interface: $iface
  server_conf: $conf
  configs_dir: $data/clients
network:
  probe_host: 127.0.0.1
system:
  root: $OVRIN_STUB_ROOT
YAML
printf 'device_token: dt\nemail: ana@example.com\nvpn_name: Casa\nvpn_port: 51820\n' >"$data/agent.yaml"
now=$(date +%s)
printf '{"ts": %s, "status_connected": true, "commands_connected": true, "server_running": true, "public_ip": "203.0.113.7", "local_ip": "10.0.0.2", "link": {}, "upnp": {}, "relay": {}}' "$now" >"$data/estado.json"
printf '{"router": true, "opened": ["VPN UDP/51820"], "closed": [], "errors": [], "ts": %s}' "$now" >"$data/upnp_estado.json"

status=0
out=$(in_ns "$ns" env LC_ALL=C.UTF-8 "$BIN/ovrin" --config "$WORK/config.yaml" status --quick | cat) || status=$?
expect_eq "$status" 0 "exit status of a serving machine"
expect_contains "$out" "  Server         running"
expect_contains "$out" "  Ovrin          connected (status and commands)"
expect_contains "$out" "  Port           UDP 51820  ·  open on the router"
expect_contains "$out" "  Clients        0 of 0 connected"
case "$out" in *$'\033'*) fail "escape sequences in a pipe";; esac
out=$(in_ns "$ns" env LC_ALL=C "$BIN/ovrin" --config "$WORK/config.yaml" status --quick | cat)
expect_contains "$out" "  Account        ana@example.com  |  server \"Casa\""
pass "ovrin status"

in_ns "$ns" wg-quick down "$conf" >/dev/null 2>&1 || fail "wg-quick down"
expect_eq "$(in_ns "$ns" iptables -t nat -S POSTROUTING | grep -c MASQUERADE)" 0 "NAT rules left after down"
expect_eq "$(in_ns "$ns" iptables -S FORWARD | grep -c "$iface")" 0 "FORWARD rules left after down"
status=0
in_ns "$ns" "$BIN/ovrin" --config "$WORK/config.yaml" status --quick >/dev/null || status=$?
expect_eq "$status" 2 "exit status once the tunnel is down"
pass "down leaves nothing"
