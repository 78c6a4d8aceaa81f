#!/usr/bin/env bash
# A network without any UPnP router: the cycle reports exactly one error and the
# diagnosis says it could read no WAN address.
source "$OVRIN_SRC/tests/integration/lib.sh"

SRV=srv-$TAG NET=net-$TAG
netns_add $SRV
netns_add $NET
veth $SRV s$TAG 192.168.78.10/24 $NET n$TAG 192.168.78.1/24
ip -n $SRV route add default via 192.168.78.1   # lets the SSDP search leave
in_ns $NET /usr/bin/python3 $OVRIN_SRC/tests/integration/tools/echo_ip.py --bind 192.168.78.1 --port 8080 \
    --answer 81.2.3.4 &
track_pid $!
wait_for 10 in_ns $NET sh -c "ss -ltn | grep -q ':8080 '" || fail "echo service did not start"

cat > $WORK/UPNP_conf.yaml <<YAML
- Name: VPN
  Protocol: UDP
  ExternalPort: 51820
  Active: true
YAML
cat > $WORK/config.yaml <<YAML
upnp_conf: $WORK/UPNP_conf.yaml
upnp:
  discovery_wait: 1
network:
  probe_host: 192.168.78.1
  probe_port: 8080
  upnp_wan_timeout: 1
  ip_echo_services: [http://192.168.78.1:8080, http://192.168.78.1:8080, http://192.168.78.1:8080]
YAML

rc=0
out=$(OVRIN_CONFIG=$WORK/config.yaml in_ns $SRV $BIN/upnp --once 2>/dev/null) || rc=$?
expect_eq "$rc" 1 "exit status"
/usr/bin/python3 - "$out" <<'PY' || fail "upnp --once printed: $out"
import json, re, sys
r = json.loads(sys.argv[1])
assert r["router"] is False and r["opened"] == [] and r["closed"] == [], r
assert len(r["errors"]) == 1 and re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: no router with UPnP enabled\.", r["errors"][0]), r
PY
pass "no router: exit 1 with exactly one error"

in_ns $SRV env OVRIN_WORLD_CONFIG=$WORK/config.yaml OVRIN_WORLD_CLASS=no_upnp_could_not_read_wan \
    OVRIN_WORLD_EXTERNAL=81.2.3.4 $OVRIN_BUILD/tests/unit_upnp --gtest_filter=World.Diagnose --gtest_brief=1 \
    || fail "diagnose"
pass "no router: no_upnp_could_not_read_wan with the observed address"

# A router that answers UPnP but reports an address that is no address.
in_ns $NET /usr/bin/python3 $OVRIN_SRC/tests/integration/tools/fake_igd.py --bind 192.168.78.1 --port 2189 \
    --wan "0.0.0.0.0" &
track_pid $!
wait_for 10 in_ns $NET sh -c "ss -ltn | grep -q ':2189 '" || fail "scripted router did not start"
sed -i "s|^upnp:|upnp:\n  root_url: http://192.168.78.1:2189/rootDesc.xml|" $WORK/config.yaml
out=$(OVRIN_CONFIG=$WORK/config.yaml in_ns $SRV $BIN/upnp --once 2>/dev/null) || fail "mapping through the scripted router: $out"
expect_eq "$out" '{"router": true, "opened": ["VPN UDP/51820"], "closed": [], "errors": []}' "upnp --once"
in_ns $SRV env OVRIN_WORLD_CONFIG=$WORK/config.yaml OVRIN_WORLD_CLASS=no_upnp_could_not_read_wan \
    OVRIN_WORLD_EXTERNAL=81.2.3.4 $OVRIN_BUILD/tests/unit_upnp --gtest_filter=World.Diagnose --gtest_brief=1 \
    || fail "diagnose with an invalid WAN address"
pass "a WAN address that does not parse counts as none"
