#!/usr/bin/env bash
# A router behind carrier-grade NAT (WAN 100.64.0.2): miniupnpd answers but
# reports an empty WAN address and refuses every mapping.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/upnp_world.bash"

upnp_world 100.64.0.2/24 100.64.0.1/24 yes

cat > $PORTS <<YAML
- Name: VPN
  Protocol: UDP
  ExternalPort: 51820
  Active: true
  Description: Vpn server
  NewLeaseDuration: 130
- Name: SSH
  ExternalPort: 2222
  InternalPort: 22
  Active: true
- Name: WEB
  ExternalPort: 8080
YAML

upnp_once $CONFIG $WORK/once.err
expect_eq "$RC" 1 "exit status"
# miniupnpd in this state also accepts deleting a mapping it never had, so the
# inactive entry shows as closed.
expect_eq "$OUT" '{"router": true, "opened": [], "closed": ["WEB TCP/8080"], "errors": ["VPN: 501 Action Failed", "SSH: 501 Action Failed"]}' "upnp --once"
pass "every active entry refused with 501"

world_test $SRV 'World.WanAddress' OVRIN_WORLD_WAN= || fail "WAN address"
world_test $SRV 'World.Diagnose' OVRIN_WORLD_CLASS=no_upnp_could_not_read_wan OVRIN_WORLD_EXTERNAL=100.64.0.2 \
    || fail "diagnose"
pass "empty WAN address reads as none: no_upnp_could_not_read_wan"
