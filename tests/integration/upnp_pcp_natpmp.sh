#!/usr/bin/env bash
# A router without UPnP that answers PCP and NAT-PMP (miniupnpd with
# enable_upnp=no and enable_natpmp=yes, both on UDP 5351): the VPN port is
# mapped through PCP (and through NAT-PMP when PCP is not asked), a WireGuard
# client on the "internet" side completes a handshake through the mapping, the
# service renews it at half its lifetime, release removes the rule, and with
# nothing answering the cycle says once what it tried.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/upnp_world.bash"

# A short minimum lifetime lets the renewals come within seconds.
upnp_world 11.0.0.2/24 11.0.0.1/24 no enable_upnp=no enable_natpmp=yes min_lifetime=6 max_lifetime=86400

ports_file() { # ports_file LEASE
    cat > $PORTS <<YAML
- Name: VPN
  Protocol: UDP
  ExternalPort: 51820
  InternalPort: 51820
  Active: true
  Description: Vpn server
  NewLeaseDuration: $1
- Name: SSH
  Protocol: TCP
  ExternalPort: 2222
  InternalPort: 22
  Active: false
YAML
}
rules() { in_ns $RTR nft list chain inet filter prerouting_miniupnpd; }
# use_methods LIST — the ways the server's config.yaml lets it reach the router.
use_methods() {
    world_config http://$INET_IP:8080
    sed -i "s|^upnp:|upnp:\n  methods: [$1]|" $CONFIG
}

ports_file 130
use_methods "upnp, pcp, natpmp"
out=$(OVRIN_CONFIG=$CONFIG in_ns $SRV $BIN/upnp --once 2>$WORK/once.err) || { cat $WORK/once.err; fail "upnp --once failed: $out"; }
expect_eq "$out" '{"router": true, "opened": ["VPN UDP/51820"], "closed": [], "errors": [], "via": "pcp"}' "upnp --once"
expect_contains "$(rules)" "th dport 51820 dnat ip to 192.168.77.10:51820" "router rule"
expect_eq "$(stat -c %a $WORK/data/port_control.json)" 600 "mode of the mapping record"
pass "no UPnP: 51820/UDP mapped through PCP, reported as a UPnP mapping plus \"via\""

world_test $SRV 'World.WanAddress' OVRIN_WORLD_WAN=$WAN_IP || fail "WAN address"
world_test $SRV 'World.Diagnose' OVRIN_WORLD_CLASS=public_ip_on_router OVRIN_WORLD_EXTERNAL=$WAN_IP || fail "diagnose"
pass "the diagnosis reads the WAN address from the gateway: public_ip_on_router"

wireguard_through_mapping
wait_for 60 handshake_seen || fail "no handshake through the PCP mapping"
wait_for 60 in_ns $INET ping -c 1 -W 5 10.77.0.1 || fail "client cannot reach the server through the mapping"
pass "WireGuard client completes a handshake through the PCP mapping"

# The service: the gateway grants 6 s, so the mapping is renewed every 3 s,
# long past its first lifetime, without a failed renewal.
ports_file 6
OVRIN_CONFIG=$CONFIG in_ns $SRV $BIN/upnp --interval 120 >$WORK/service.log 2>&1 &
service=$!
track_pid $service
renewals() { grep -c "PCP: UDP/51820 mapped to 192.168.77.10:51820 for 6 s" $WORK/service.log; }
wait_for 60 sh -c "[ \$(grep -c 'PCP: UDP/51820 mapped to 192.168.77.10:51820 for 6 s' $WORK/service.log) -ge 5 ]" \
    || { cat $WORK/service.log; fail "no renewals"; }
expect_contains "$(cat $WORK/service.log)" "next UPnP cycle in 3 s" "renewal interval"
grep -q ERROR $WORK/service.log && { cat $WORK/service.log; fail "a renewal failed"; }
expect_contains "$(rules)" "th dport 51820 dnat ip to 192.168.77.10:51820" "router rule after renewals"
in_ns $INET ping -c 1 -W 5 10.77.0.1 >/dev/null || fail "client lost the server while renewing"
kill $service; wait $service 2>/dev/null || true
pass "the service renews the PCP mapping at half its lifetime ($(renewals) mappings seen)"

# Release from another process, as `ovrin unlink` does.
world_test $SRV 'World.Release' OVRIN_WORLD_RELEASED="VPN UDP/51820" OVRIN_WORLD_KEPT= || fail "release"
case "$(rules)" in *"dport 51820"*) fail "51820 still mapped: $(rules)";; esac
pass "release removes the PCP mapping"

# NAT-PMP alone.
ports_file 130
use_methods "natpmp"
out=$(OVRIN_CONFIG=$CONFIG in_ns $SRV $BIN/upnp --once 2>$WORK/natpmp.err) || { cat $WORK/natpmp.err; fail "upnp --once through NAT-PMP: $out"; }
expect_eq "$out" '{"router": true, "opened": ["VPN UDP/51820"], "closed": [], "errors": [], "via": "natpmp"}' "upnp --once"
expect_contains "$(rules)" "th dport 51820 dnat ip to 192.168.77.10:51820" "router rule"
world_test $SRV 'World.WanAddress' OVRIN_WORLD_WAN=$WAN_IP || fail "WAN address through NAT-PMP"
world_test $SRV 'World.Release' OVRIN_WORLD_RELEASED="VPN UDP/51820" OVRIN_WORLD_KEPT= || fail "release through NAT-PMP"
case "$(rules)" in *"dport 51820"*) fail "51820 still mapped: $(rules)";; esac
pass "NAT-PMP maps, reads the WAN address and releases"

# Nothing answers: the gateway's port is closed, then silent.
use_methods "upnp, pcp, natpmp"
kill "$(cat $WORK/miniupnpd.pid)"
wait_for 60 sh -c "! in_ns $RTR ss -lun | grep -q ':5351 '" || fail "miniupnpd still listens"
check_nothing() { # check_nothing WHY
    local rc=0
    out=$(OVRIN_CONFIG=$CONFIG in_ns $SRV $BIN/upnp --once 2>$WORK/none.err) || rc=$?
    expect_eq "$rc" 1 "exit status"
    /usr/bin/python3 - "$out" "$1" <<'PY' || fail "upnp --once printed: $out"
import json, re, sys
r = json.loads(sys.argv[1])
assert r["router"] is False and r["opened"] == [] and r["closed"] == [] and "via" not in r, r
why = re.escape(sys.argv[2])
assert len(r["errors"]) == 1 and re.fullmatch(
    r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: no router with UPnP enabled\. Tried: UPnP: no IGD answered; "
    r"PCP at 192\.168\.77\.1: " + why + "; NAT-PMP at 192\.168\.77\.1: " + why + r"\.", r["errors"][0]), r
PY
    expect_eq "$(grep -c 'no router with UPnP enabled' $WORK/none.err)" 1 "warnings"
}
check_nothing "connection refused"
in_ns $RTR nft add table inet drop$TAG
in_ns $RTR nft add chain inet drop$TAG input '{ type filter hook input priority 0; policy accept; udp dport 5351 drop; }'
check_nothing "no answer within 2 s"
pass "nothing answering: one error naming what was tried"
