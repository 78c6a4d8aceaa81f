#!/usr/bin/env bash
# The Linux server manager against real WireGuard (wireguard-go through wg-quick)
# and iptables, in three namespaces: a VPN client, the server, and a host on the
# server's LAN side that has no route back to the VPN network. The client
# reaching that host proves forwarding and MASQUERADE; stopping removes the rule.
# First with a systemctl stand-in on PATH (the wg-quick@ unit is recorded, the
# .conf linked into /etc/wireguard), then without systemctl, where the manager
# runs wg-quick itself.
source "$OVRIN_SRC/tests/integration/lib.sh"
command -v wireguard-go >/dev/null || { echo "SKIP: wireguard-go not installed"; exit 0; }
umask 077

CNS=omc$TAG SNS=oms$TAG LNS=oml$TAG SIF=wgm$TAG CIF=wgn$TAG LAN=vl$TAG
netns_add "$CNS"
netns_add "$SNS"
netns_add "$LNS"
veth "$CNS" vc$TAG 10.203.0.2/24 "$SNS" vs$TAG 10.203.0.1/24
veth "$SNS" "$LAN" 192.168.79.1/24 "$LNS" vh$TAG 192.168.79.2/24
ip -n "$SNS" route add default via 192.168.79.2 dev "$LAN"

# Every tool of this machine but systemctl, so the manager takes its fallback.
mkdir -p "$WORK/stubroot/run/systemd/system" "$WORK/root" "$WORK/cli"
tools_without "$WORK/bin" systemctl
systemctl_stub "$WORK/stubbin"

DATA=$WORK/data
CONF=$DATA/$SIF.conf
cat >"$WORK/config.ini" <<INI
[agent]
data_dir = $DATA
[wireguard]
interface_name = $SIF
listen_port = 51820
server_address = 10.8.0.1/24
INI
M() {  # M PATH_DIRS COMMAND: the manager inside the server namespace
  local path=$1; shift
  in_ns "$SNS" env PATH="$path" OVRIN_STUB_DIR="$WORK/stub" OVRIN_STUB_ROOT="$WORK/stubroot" \
    "$OVRIN_BUILD/tests/drivers/srvmgr_driver" --config "$WORK/config.ini" --root "$WORK/root" \
    --texts "$OVRIN_SRC/assets/i18n" "$@"
}
WITH_SYSTEMD=$WORK/stubbin:$WORK/bin
WITHOUT=$WORK/bin
nat_rule() { in_ns "$SNS" iptables -t nat -C POSTROUTING -s 10.8.0.0/24 -o "$LAN" -j MASQUERADE 2>/dev/null; }
on_exit "in_ns $CNS wg-quick down $WORK/cli/$CIF.conf"
on_exit "in_ns $SNS wg-quick down $CONF"

# --- the server .conf, with this namespace's outgoing interface fixed in it ---
SERVER_KEY=$(M "$WITHOUT" create)
expect_eq "${#SERVER_KEY}" 44 "public key from create"
expect_eq "$(M "$WITHOUT" create)" "$SERVER_KEY" "second create keeps the key"
expect_contains "$(cat "$CONF")" "PostUp = sysctl -q -w net.ipv4.ip_forward=1; $WORK/bin/iptables -t nat -A POSTROUTING -s 10.8.0.0/24 -o $LAN -j MASQUERADE" "PostUp"
expect_eq "$(stat -c %a "$CONF")" 600 "mode of the server .conf"
expect_eq "$(M "$WITHOUT" installed)" true "is_installed"
pass "server .conf created once with the LAN interface in its NAT lines"

# --- with systemd in charge: the unit is enabled, the .conf linked ---
mkdir -p "$WORK/root/run/systemd/system"
M "$WITH_SYSTEMD" start || fail "start through systemctl"
grep -qxP "systemctl\tenable\t--now\twg-quick@$SIF" "$WORK/stub/calls.log" || fail "calls: $(cat "$WORK/stub/calls.log")"
expect_eq "$(readlink "$WORK/root/etc/wireguard/$SIF.conf")" "$CONF" "link in /etc/wireguard"
M "$WITH_SYSTEMD" stop || fail "stop through systemctl"
grep -qxP "systemctl\tdisable\t--now\twg-quick@$SIF" "$WORK/stub/calls.log" || fail "calls: $(cat "$WORK/stub/calls.log")"
echo "Job for wg-quick@$SIF.service failed because the control process exited with error code." \
  >"$WORK/stub/fail-text"
mkdir -p "$WORK/stub/fail" && mv "$WORK/stub/fail-text" "$WORK/stub/fail/systemctl-enable"
set +e; err=$(M "$WITH_SYSTEMD" start 2>&1); rc=$?; set -e
expect_eq "$rc" 1 "start with a failing unit"
expect_eq "$err" "Could not start WireGuard: Job for wg-quick@$SIF.service failed because the control process exited with error code." "start error"
rm -r "$WORK/stub/fail"
rm -r "$WORK/root/run"
pass "systemd path: wg-quick@$SIF enabled and disabled, .conf linked, failure reported"

# --- without systemctl: wg-quick for real; a client reaches the LAN host ---
CLIENT_KEY=$(wg genkey)
cat >>"$CONF" <<PEER

[Peer]
PublicKey = $(wg pubkey <<<"$CLIENT_KEY")
AllowedIPs = 10.8.0.2/32
PEER
cat >"$WORK/cli/$CIF.conf" <<CLIENT
[Interface]
PrivateKey = $CLIENT_KEY
Address = 10.8.0.2/24

[Peer]
PublicKey = $SERVER_KEY
Endpoint = 10.203.0.1:51820
AllowedIPs = 10.8.0.0/24, 192.168.79.0/24
PersistentKeepalive = 1
CLIENT
expect_eq "$(M "$WITHOUT" running)" false "running before the start"
M "$WITHOUT" start 2>"$WORK/start.err" || fail "start with wg-quick: $(cat "$WORK/start.err")"
expect_eq "$(M "$WITHOUT" running)" true "running after the start"
M "$WITHOUT" start 2>/dev/null || fail "start while running must do nothing"
warnings=$(M "$WITHOUT" forward)
expect_eq "$warnings" "" "warnings of enable_ip_forwarding"
expect_eq "$(in_ns "$SNS" sysctl -n net.ipv4.ip_forward)" 1 "forwarding in the server namespace"
expect_eq "$(cat "$WORK/root/etc/sysctl.d/99-ovrin.conf")" "net.ipv4.ip_forward = 1" "persistence file"
M "$WITHOUT" forward >/dev/null
expect_eq "$(in_ns "$SNS" iptables -t nat -S POSTROUTING | grep -c MASQUERADE)" 1 "MASQUERADE rules after two calls"
expect_eq "$(in_ns "$SNS" iptables -S FORWARD | grep -c -- "-i $SIF -o $LAN -j ACCEPT")" 1 "FORWARD rules after two calls"
expect_eq "$(M "$WITHOUT" lan)" "{\"tunnel_forwarding\":true,\"lan_forwarding\":true,\"nat\":true,\"lan_interface\":\"$LAN\"}" "lan_access_status"

in_ns "$CNS" wg-quick up "$WORK/cli/$CIF.conf" >/dev/null 2>&1 || fail "client interface did not come up"
wait_for 60 in_ns "$CNS" ping -c1 -W1 192.168.79.2 || fail "client cannot reach the LAN host through the tunnel"
pass "client reaches the host behind the server's LAN interface"

# Without the rule the LAN host's answers have nowhere to go; the manager puts it back.
in_ns "$SNS" iptables -t nat -D POSTROUTING -s 10.8.0.0/24 -o "$LAN" -j MASQUERADE
in_ns "$CNS" ping -c2 -i0.3 -W1 192.168.79.2 >/dev/null 2>&1 && fail "LAN host answered without MASQUERADE"
expect_eq "$(M "$WITHOUT" lan)" "{\"tunnel_forwarding\":true,\"lan_forwarding\":true,\"nat\":false,\"lan_interface\":\"$LAN\"}" "lan_access_status without the rule"
M "$WITHOUT" forward >/dev/null
wait_for 60 in_ns "$CNS" ping -c1 -W1 192.168.79.2 || fail "LAN host unreachable after the rule came back"
pass "MASQUERADE is what lets the LAN host answer"

# --- stop: the interface goes, and its rule with it ---
M "$WITHOUT" stop || fail "stop with wg-quick"
wait_for 60 sh -c "! wg show $SIF" || fail "server interface still up"
expect_eq "$(M "$WITHOUT" running)" false "running after the stop"
nat_rule && fail "MASQUERADE rule left after the stop"
expect_eq "$(M "$WITHOUT" status)" "The WireGuard interface is not active." "status after the stop"
M "$WITHOUT" stop 2>/dev/null || fail "a second stop while down is no error"
pass "stop removes the interface and the MASQUERADE rule; is_running follows"

# --- this machine's own systemctl on PATH, but systemd is not the init (a
# container, WSL): wg-quick runs the tunnel, systemctl is never asked ---
REAL_SYSTEMCTL=$(command -v systemctl || true)
if [ -n "$REAL_SYSTEMCTL" ] && [ ! -d /run/systemd/system ]; then
    WITH_REAL=$WORK/bin:$(dirname "$REAL_SYSTEMCTL")
    rm -f "$WORK/root/etc/wireguard/$SIF.conf"
    M "$WITH_REAL" start 2>"$WORK/start.err" || fail "start beside a systemctl without systemd: $(cat "$WORK/start.err")"
    expect_eq "$(M "$WITH_REAL" running)" true "running beside a systemctl without systemd"
    [ -e "$WORK/root/etc/wireguard/$SIF.conf" ] && fail "linked into /etc/wireguard without systemd"
    M "$WITH_REAL" stop || fail "stop beside a systemctl without systemd"
    expect_eq "$(M "$WITH_REAL" running)" false "running after that stop"
    pass "systemctl present without systemd running: wg-quick starts and stops the tunnel"
else
    echo "note: no systemctl without systemd here; that case is left to the unit tests"
fi

# --- clients the agent adds while the tunnel is stopped and started again all
# reach the running tunnel: wg-quick reads the file before it makes the
# interface, and an add in between found no interface to give its peer to ---
D() { in_ns "$SNS" "$OVRIN_BUILD/tests/drivers/wg_driver" --conf "$CONF" --clients "$DATA/clients" --iface "$SIF" \
        --endpoint 10.203.0.1 --allowed 10.8.0.0/24 "$@"; }
file_peers() { awk '$1 == "PublicKey" { print $3 }' "$CONF" | sort; }
tunnel_peers() { in_ns "$SNS" wg show "$SIF" peers | sort; }
# Peers of the file not in the running tunnel, read while no add is half-way
# (an add holds the lock on the file from its write to its `wg set`).
missing_peers() { ( flock 9; comm -23 <(file_peers) <(tunnel_peers) | wc -l ) 9>"$CONF.lock"; }
# The tunnel goes up and down in the background while clients are added one
# by one, as the agent's rebuild does while the user presses Stop and Start;
# after each start the tunnel must hold every peer of the file.
( for cycle in $(seq 1 8); do
      M "$WITHOUT" start 2>>"$WORK/cycles.err" || { echo "start $cycle failed" >>"$WORK/cycles.err"; exit 1; }
      echo "$(missing_peers)" >>"$WORK/missing"
      M "$WITHOUT" stop 2>>"$WORK/cycles.err" || { echo "stop $cycle failed" >>"$WORK/cycles.err"; exit 1; }
  done ) &
cycler=$!
track_pid "$cycler"
added=0
while kill -0 "$cycler" 2>/dev/null && [ $added -lt 200 ]; do
    D add "c$added" >/dev/null 2>>"$WORK/adds.err" || fail "add c$added: $(tail -2 "$WORK/adds.err")"
    added=$((added + 1))
done
wait "$cycler" || fail "stop-start cycles: $(tail -3 "$WORK/cycles.err")"
expect_eq "$(file_peers | wc -l)" $((added + 1)) "peers in the server file"
expect_eq "$(tr '\n' ' ' <"$WORK/missing")" "0 0 0 0 0 0 0 0 " "peers missing from the tunnel after each start, $added adds meanwhile"
pass "every one of $added peers added during stop-start cycles is in the running tunnel"
