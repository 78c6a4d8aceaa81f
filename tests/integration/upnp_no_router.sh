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
wait_for 60 in_ns $NET sh -c "ss -ltn | grep -q ':8080 '" || fail "echo service did not start"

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
  echo_timeout: 60
  ip_echo_services: [http://192.168.78.1:8080, http://192.168.78.1:8080, http://192.168.78.1:8080]
YAML

rc=0
out=$(OVRIN_CONFIG=$WORK/config.yaml in_ns $SRV $BIN/upnp --once 2>/dev/null) || rc=$?
expect_eq "$rc" 1 "exit status"
/usr/bin/python3 - "$out" <<'PY' || fail "upnp --once printed: $out"
import json, re, sys
r = json.loads(sys.argv[1])
assert r["router"] is False and r["opened"] == [] and r["closed"] == [], r
assert len(r["errors"]) == 1 and re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: no router with UPnP enabled\. Tried: "
    r"UPnP: no IGD answered; PCP at 192\.168\.78\.1: connection refused; NAT-PMP at 192\.168\.78\.1: connection refused\.", r["errors"][0]), r
PY
pass "no router: exit 1 with exactly one error"

in_ns $SRV env OVRIN_WORLD_CONFIG=$WORK/config.yaml OVRIN_WORLD_CLASS=no_upnp_could_not_read_wan \
    OVRIN_WORLD_EXTERNAL=81.2.3.4 $OVRIN_BUILD/tests/unit_tandrel_upnp --gtest_filter=World.Diagnose --gtest_brief=1 \
    || fail "diagnose"
pass "no router: no_upnp_could_not_read_wan with the observed address"

# A router that answers UPnP but reports an address that is no address.
in_ns $NET /usr/bin/python3 $OVRIN_SRC/tests/integration/tools/fake_igd.py --bind 192.168.78.1 --port 2189 \
    --wan "0.0.0.0.0" &
track_pid $!
wait_for 60 in_ns $NET sh -c "ss -ltn | grep -q ':2189 '" || fail "scripted router did not start"
sed -i "s|^upnp:|upnp:\n  root_url: http://192.168.78.1:2189/rootDesc.xml|" $WORK/config.yaml
out=$(OVRIN_CONFIG=$WORK/config.yaml in_ns $SRV $BIN/upnp --once 2>/dev/null) || fail "mapping through the scripted router: $out"
expect_eq "$out" '{"router": true, "opened": ["VPN UDP/51820"], "closed": [], "errors": []}' "upnp --once"
in_ns $SRV env OVRIN_WORLD_CONFIG=$WORK/config.yaml OVRIN_WORLD_CLASS=no_upnp_could_not_read_wan \
    OVRIN_WORLD_EXTERNAL=81.2.3.4 $OVRIN_BUILD/tests/unit_tandrel_upnp --gtest_filter=World.Diagnose --gtest_brief=1 \
    || fail "diagnose with an invalid WAN address"
pass "a WAN address that does not parse counts as none"

# A PCP gateway that sends forged and broken answers before its real one: the
# client drops them (one even from another address) and maps with the real one;
# a gateway that only lies gives an error naming what was ignored.
ip -n $NET addr add 192.168.78.2/24 dev n$TAG
cat > $WORK/pcp.yaml <<YAML
data_dir: $WORK/pcp-data
upnp_conf: $WORK/UPNP_conf.yaml
upnp:
  methods: [pcp]
network:
  probe_host: 192.168.78.1
  probe_port: 8080
YAML
for mode in hostile liar; do
    # Not through in_ns: a backgrounded function is a subshell, and $! would not be the gateway.
    ip netns exec $NET /usr/bin/python3 $OVRIN_SRC/tests/integration/tools/fake_pcp.py --bind 192.168.78.1 \
        --spoof-from 192.168.78.2 --mode $mode --log $WORK/pcp-$mode.log &
    pcp_pid=$!
    track_pid $pcp_pid
    wait_for 60 in_ns $NET sh -c "ss -lun | grep -q '192.168.78.1:5351 '" || fail "scripted PCP gateway did not start"
    rc=0
    out=$(OVRIN_CONFIG=$WORK/pcp.yaml in_ns $SRV $BIN/upnp --once 2>$WORK/pcp-$mode.err) || rc=$?
    if [ $mode = hostile ]; then
        expect_eq "$rc" 0 "exit status with the hostile gateway ($(cat $WORK/pcp-$mode.err))"
        expect_eq "$out" '{"router": true, "opened": ["VPN UDP/51820"], "closed": [], "errors": [], "via": "pcp"}' "upnp --once"
    else
        expect_eq "$rc" 1 "exit status with the lying gateway"
        expect_eq "$out" '{"router": true, "opened": [], "closed": [], "errors": ["VPN: PCP at 192.168.78.1: no answer within 2 s (ignored an invalid one: nonce differs)"], "via": "pcp"}' "upnp --once"
    fi
    expect_eq "$(head -1 $WORK/pcp-$mode.log)" "MAP 51820 51820 7200" "request (no lease in the port file)"
    kill $pcp_pid; wait $pcp_pid 2>/dev/null || true
done
pass "forged, broken and spoofed PCP answers are dropped; only lies give an error saying so"

# A network without a default route: the SSDP search cannot even be sent. The
# UPnP library stays quiet; the failed discovery is one line of our own, for the
# mapping cycle and for the diagnosis alike.
LONE=lone-$TAG
netns_add $LONE
veth $LONE l$TAG 192.168.79.10/24 $NET m$TAG 192.168.79.1/24   # and no default route
cat > $WORK/lone.yaml <<YAML
upnp_conf: $WORK/UPNP_conf.yaml
upnp:
  discovery_wait: 1
network:
  probe_host: 192.168.79.1
  probe_port: 8080
  upnp_wan_timeout: 1
  echo_timeout: 1
  ip_echo_services: [null, null, null]
YAML
discovery_line="UPnP discovery failed: cannot send to 239.255.255.250:1900: Network is unreachable"
rc=0
OVRIN_CONFIG=$WORK/lone.yaml in_ns $LONE $BIN/upnp --once >$WORK/lone.out 2>$WORK/lone.err || rc=$?
expect_eq "$rc" 1 "exit status without a default route"
grep -q "sendto" $WORK/lone.err && fail "the library printed to standard error: $(cat $WORK/lone.err)"
expect_eq "$(grep -c "$discovery_line" $WORK/lone.err)" 1 "discovery failures logged by upnp --once"
expect_contains "$(cat $WORK/lone.out)" "Tried: UPnP: no IGD answered; PCP: no default gateway; NAT-PMP: no default gateway." "upnp --once"
pass "no default route: upnp --once logs the failed discovery once, nothing from the library"

in_ns $LONE env OVRIN_WORLD_CONFIG=$WORK/lone.yaml OVRIN_WORLD_CLASS=no_upnp_could_not_read_wan \
    OVRIN_WORLD_EXTERNAL= $OVRIN_BUILD/tests/unit_tandrel_upnp --gtest_filter=World.Diagnose --gtest_brief=1 \
    >$WORK/diag.out 2>&1 || { cat $WORK/diag.out; fail "diagnose without a default route"; }
grep -q "sendto" $WORK/diag.out && fail "the library printed during the diagnosis: $(cat $WORK/diag.out)"
expect_eq "$(grep -c "$discovery_line" $WORK/diag.out)" 1 "discovery failures logged by one diagnosis"
pass "no default route: one diagnosis logs the failed discovery once, nothing from the library"
