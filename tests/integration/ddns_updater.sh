#!/usr/bin/env bash
# The DDNS command in the home network of the UPnP tests: miniupnpd is the
# router (WAN 11.0.0.2), dnsmasq on the "internet" side answers the zone, and
# a small HTTP server there records the update requests. When the zone and the
# WAN address differ, each check sends exactly one request with the file's
# values; when they match, none; no UPnP router, an unresolvable zone and a
# failing endpoint are logged and the checks go on; a configuration file
# without a key ends the command at start. The token is never logged.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/upnp_world.bash"
command -v dnsmasq >/dev/null || fail "dnsmasq is not installed (scripts/setup.sh)"

upnp_world 11.0.0.2/24 11.0.0.1/24 no
TOKEN=tok${TAG}secret
SINK=$WORK/requests.log
HOSTS=$WORK/dns.hosts

# The server namespace resolves through the "internet" side's dnsmasq.
mkdir -p /etc/netns/$SRV
on_exit "rm -rf /etc/netns/$SRV"
echo "nameserver $INET_IP" >/etc/netns/$SRV/resolv.conf
set_zone() { # set_zone NAME ADDRESS... — the names dnsmasq knows, then a reload
    : >"$HOSTS"
    while [ $# -gt 1 ]; do echo "$2 $1" >>"$HOSTS"; shift 2; done
    [ -n "${DNS_PID:-}" ] && kill -HUP "$DNS_PID"
    return 0
}
set_zone home.dyn.test 11.0.0.99
in_ns $INET dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root --no-resolv --no-hosts \
    --listen-address=$INET_IP --bind-interfaces --local=/dyn.test/ --addn-hosts="$HOSTS" \
    --pid-file="$WORK/dnsmasq.pid" 2>"$WORK/dnsmasq.log" &
track_pid $!
wait_for 60 test -s "$WORK/dnsmasq.pid" || { cat "$WORK/dnsmasq.log"; fail "dnsmasq did not start"; }
DNS_PID=$(cat "$WORK/dnsmasq.pid")
wait_for 60 in_ns $SRV getent ahostsv4 home.dyn.test || fail "the zone does not resolve in the server namespace"

in_ns $INET /usr/bin/python3 $OVRIN_SRC/tests/integration/tools/update_sink.py --bind $INET_IP --port 8090 \
    --log "$SINK" --fail-file "$WORK/fail" &
track_pid $!
wait_for 60 in_ns $INET sh -c "ss -ltn | grep -q ':8090 '" || fail "update endpoint did not start"

cat >>"$CONFIG" <<YAML
ddns:
  update_url: http://$INET_IP:8090/
  interval: 0.5
YAML
ddns_file() { # ddns_file FILE ZONE [without KEY]
    { echo "token: $TOKEN"; echo "zone: $2"; echo "ipv4: auto"; } | grep -v "^${4:-none}:" >"$1"
}

# ddns_run NAME FILE PATTERN COUNT — runs DDNS until its output and log hold
# PATTERN COUNT times, then interrupts it; it must end with status 0.
ddns_run() {
    local name=$1 file=$2 pattern=$3 count=$4
    : >"$SINK"
    ip netns exec $SRV env OVRIN_CONFIG="$CONFIG" "$BIN/DDNS" -d -dc "$file" \
        >"$WORK/$name.out" 2>"$WORK/$name.err" &
    local pid=$!
    track_pid $pid
    wait_for 60 sh -c '[ "$(cat "$1" "$2" | grep -c -- "$3")" -ge "$4" ]' _ \
        "$WORK/$name.out" "$WORK/$name.err" "$pattern" "$count" \
        || { cat "$WORK/$name.err"; fail "$name: '$pattern' not seen $count times"; }
    kill -INT $pid
    local rc=0
    wait $pid || rc=$?
    expect_eq "$rc" 0 "$name: status after Ctrl+C"
    grep -q "$TOKEN" "$WORK/$name.out" "$WORK/$name.err" && fail "$name: the token was logged"
    CHECKS=$(grep -c '^Current IP: ' "$WORK/$name.out" || true)
    REQUESTS=$(grep -c . "$SINK" || true)
}

ddns_file "$WORK/ddns.yaml" home.dyn.test
ddns_run differ "$WORK/ddns.yaml" '^Current IP: 11.0.0.2$' 3
expect_eq "$REQUESTS" "$CHECKS" "one request per check"
expect_eq "$(sort -u "$SINK")" "/api/update?token=$TOKEN&zone=home.dyn.test&ipv4=auto" "request"
grep -q "INFO addresses updated" "$WORK/differ.err" || fail "answer body not logged"
pass "zone 11.0.0.99, WAN 11.0.0.2: one update with the file's values per check ($CHECKS checks)"

set_zone home.dyn.test 11.0.0.2
wait_for 60 sh -c "ip netns exec $SRV getent ahostsv4 home.dyn.test | grep -q '^11.0.0.2 '" || fail "zone not moved"
ddns_run match "$WORK/ddns.yaml" '^Current IP: 11.0.0.2$' 3
expect_eq "$REQUESTS" 0 "requests while the zone matches"
pass "zone and WAN address match: no request, the address still printed"

ddns_file "$WORK/new.yaml" new.dyn.test
ddns_run unresolvable "$WORK/new.yaml" "ERROR cannot resolve 'new.dyn.test'" 2
expect_eq "$REQUESTS" 0 "requests for an unresolvable zone"
expect_eq "$CHECKS" 0 "address lines for an unresolvable zone"
pass "unresolvable zone: logged every check, no request"

set_zone home.dyn.test 11.0.0.99
wait_for 60 sh -c "ip netns exec $SRV getent ahostsv4 home.dyn.test | grep -q '^11.0.0.99 '" || fail "zone not moved back"
touch "$WORK/fail"
ddns_run failing "$WORK/ddns.yaml" "ERROR the update request was answered 500: internal error" 2
rm -f "$WORK/fail"
expect_eq "$REQUESTS" "$CHECKS" "one request per check while the endpoint fails"
sed -i "s|update_url: .*|update_url: http://$INET_IP:8099|" "$CONFIG"
ddns_run refused "$WORK/ddns.yaml" "ERROR the update request failed: " 2
expect_eq "$REQUESTS" 0 "requests reaching the sink"
sed -i "s|update_url: .*|update_url: http://$INET_IP:8090|" "$CONFIG"
pass "failing endpoint (500, refused): logged every check, the checks go on"

rc=0
ddns_file "$WORK/bad.yaml" home.dyn.test without ipv4
OVRIN_CONFIG=$CONFIG in_ns $SRV "$BIN/DDNS" -d -dc "$WORK/bad.yaml" >"$WORK/bad.out" 2>"$WORK/bad.err" || rc=$?
expect_eq "$rc" 1 "status for a file without ipv4"
expect_contains "$(cat "$WORK/bad.err")" "$WORK/bad.yaml: the key 'ipv4' is missing" "error"
[ -s "$WORK/bad.out" ] && fail "a check ran: $(cat "$WORK/bad.out")"
rc=0; out=$("$BIN/DDNS" 2>&1) || rc=$?
expect_eq "$rc:$out" "1:Access help by running: DDNS -h " "without -d"
for args in "-d" "-d -dc"; do
    rc=0; out=$("$BIN/DDNS" $args 2>&1) || rc=$?
    expect_eq "$rc" 1 "status of DDNS $args"
    expect_contains "$out" "WARNING Please enter the path to the DDNS configuration file." "DDNS $args"
done
expect_eq "$("$BIN/DDNS" --version)" 3.0.3 "--version"
pass "configuration and command-line errors end at start with status 1"

kill "$(cat "$WORK/miniupnpd.pid")"
wait_for 60 sh -c "! ip netns exec $RTR ss -ltn | grep -q ':2189 '" || fail "miniupnpd still up"
ddns_run norouter "$WORK/ddns.yaml" ": There is no router with upnp enabled." 2
expect_eq "$REQUESTS" 0 "requests without a router"
expect_eq "$CHECKS" 0 "address lines without a router"
pass "no UPnP router: the warning every check, nothing else"
