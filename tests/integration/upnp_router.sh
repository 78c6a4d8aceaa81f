#!/usr/bin/env bash
# Port mapping, take-over, release, WAN address and diagnosis against a real
# miniupnpd in a router namespace, and a WireGuard client on the "internet"
# side reaching the server through the mapping.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/upnp_world.bash"

upnp_world 11.0.0.2/24 11.0.0.1/24 no

cat > $PORTS <<YAML
- Name: VPN
  Protocol: UDP
  ExternalPort: 51820
  InternalPort: 51820
  Active: true
  Description: Vpn server
  NewLeaseDuration: 130
- Name: SSH
  Protocol: TCP
  ExternalPort: 2222
  InternalPort: 22
  Active: false
YAML

# The other LAN machine holds both ports first.
lan2_maps 51820 51820 UDP
lan2_maps 2222 22 TCP

# One cycle: 51820 is taken over after miniupnpd's 718. SSH is inactive and the
# secure-mode-off router lets the cycle delete lan2's mapping of it.
upnp_once $CONFIG $WORK/once.err
[ $RC = 0 ] || { cat $WORK/once.err; fail "upnp --once failed: $OUT"; }
expect_eq "$OUT" '{"router": true, "opened": ["VPN UDP/51820"], "closed": ["SSH TCP/2222"], "errors": []}' "upnp --once"
expect_contains "$(cat $WORK/once.err)" "718 ConflictInMappingEntry" "log of the take-over"
maps=$(router_mappings)
expect_contains "$maps" "UDP 51820->192.168.77.10:51820 'Vpn server'" "mapping after the cycle"
lease=$(echo "$maps" | sed -n "s/^UDP 51820->.*' \([0-9]*\)$/\1/p")
[ -n "$lease" ] && [ "$lease" -gt 100 ] && [ "$lease" -le 130 ] || fail "lease of 130 s not held: $maps"
pass "apply maps 51820/UDP with lease 130 to the server, taking it over from lan2"

# Release: the server's own mapping goes, lan2's new mapping of 2222 stays.
lan2_maps 2222 22 TCP
world_test $SRV 'World.Release' OVRIN_WORLD_RELEASED="VPN UDP/51820" \
    OVRIN_WORLD_KEPT="SSH TCP/2222 -> 192.168.77.20" || fail "release"
maps=$(router_mappings)
case "$maps" in *"UDP 51820->"*) fail "51820 still mapped: $maps";; esac
expect_contains "$maps" "TCP 2222->192.168.77.20:22" "lan2's mapping"
pass "release deletes only the server's mapping"

world_test $SRV 'World.WanAddress' OVRIN_WORLD_WAN=$WAN_IP || fail "WAN address"
world_test $SRV 'World.Diagnose' OVRIN_WORLD_CLASS=public_ip_on_router OVRIN_WORLD_EXTERNAL=$WAN_IP || fail "diagnose"
pass "WAN address read through UPnP; public_ip_on_router"

# An echo service reporting an address that the server holds itself.
ip -n $SRV addr add 81.1.1.1/32 dev lo
world_config http://$INET_IP:8081
world_test $SRV 'World.Diagnose' OVRIN_WORLD_CLASS=public_ip_on_host OVRIN_WORLD_EXTERNAL=81.1.1.1 || fail "diagnose on host"
pass "public_ip_on_host"

# A WireGuard client on the Internet side reaches the server through the mapping.
world_config http://$INET_IP:8080
upnp_once $CONFIG /dev/null
[ $RC = 0 ] || fail "re-map: $OUT"
wireguard_through_mapping
wait_for 60 in_ns $INET ping -c 1 -W 5 10.77.0.1 || fail "client cannot reach the server through the mapping"
pass "WireGuard client reaches the server through the router mapping"
