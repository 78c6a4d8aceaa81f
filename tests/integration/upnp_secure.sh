#!/usr/bin/env bash
# A router in secure mode: a port held by another LAN machine answers 718, and
# deleting that machine's mapping answers 606, so the entry fails and the other
# machine keeps its mapping.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/upnp_world.bash"

upnp_world 11.0.0.2/24 11.0.0.1/24 yes
cat > $PORTS <<YAML
- Name: VPN
  Protocol: UDP
  ExternalPort: 51820
  Active: true
  NewLeaseDuration: 130
YAML
lan2_maps 51820 51820 UDP

upnp_once $CONFIG $WORK/once.err
expect_eq "$RC" 1 "exit status"
expect_eq "$OUT" '{"router": true, "opened": [], "closed": [], "errors": ["VPN: 606 Action not authorized"]}' "upnp --once"
expect_contains "$(cat $WORK/once.err)" "718 ConflictInMappingEntry" "log"
expect_contains "$(router_mappings)" "UDP 51820->192.168.77.20:51820" "lan2's mapping"
pass "secure mode: take-over refused with 606, reported as a failed entry"
