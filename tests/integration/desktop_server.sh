#!/usr/bin/env bash
# The main window's server workflows for real: the window flow on a private X
# display with a tray host (tests/drivers/desktop_driver plays the user), the
# development backend over TLS, the Linux server manager starting a real
# WireGuard server (wireguard-go through wg-quick, started by the wg-quick@
# unit of a systemctl stand-in) and the agent inside the program.
#
#   server namespace: backend on 127.0.0.1, the program, wg-server 10.8.0.1
#        │ 10.78.0.1
#        │ 10.78.0.2
#   client namespace: a VPN client ordered by the backend
#
# Opening with the account's server on this machine: the server configuration
# is made and started, the agent starts and the hero card reaches "running";
# a client the backend orders appears in the table and turns connected after a
# real handshake. Then stop, start and reconnect; another machine taking the
# account over; the move and register questions, declined and accepted; the
# start-at-boot switch; unlink; sign-out back to the sign-in window. Each step
# is checked in the window, in the files, in the services and at the backend.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tools/devbackend.sh"
command -v wireguard-go >/dev/null || { echo "SKIP: wireguard-go not installed"; exit 77; }
umask 077

NS=dss$TAG NC=dsc$TAG
netns_add "$NS"
netns_add "$NC"
veth "$NS" s-c$TAG 10.78.0.1/24 "$NC" c-s$TAG 10.78.0.2/24
ip -n "$NS" route add default via 10.78.0.2
# Nothing answers DNS in the server namespace: the public-address lookups fail at once.
no_dns "$NS"
answer_probe "$NS"

export DEVBACKEND_NETNS=$NS
devbackend_start >/dev/null
# No relay in this plan: the server is reached directly at 10.78.0.1.
devbackend_ctl POST /control/account '{"plan": {"name": "free", "relay": false}}' >/dev/null

# The program's own system folders and a systemd stand-in (units in files, wg-quick@ really run).
private_system "$NS"
sv() { nsenter -t "$HOLDER" -m -n "$@"; }
on_exit "nsenter -t $HOLDER -m -n wg-quick down wg-server"
STUB=$WORK/stub
unit_on() { test -e "$STUB/systemd/$1/$2"; }

desktop_world
DATA=$WORK/data
mkdir -p "$DATA"
cat >"$WORK/config.ini" <<INI
[backend]
base_url = $DEVBACKEND_URL
ca_file = $DEVBACKEND_CA
timeout = 10
[wireguard]
endpoint_host = 10.78.0.1
[agent]
data_dir = $DATA
INI
ID=desk-$TAG
echo "$ID" >"$DATA/device_id"
EMAIL=demo@ovrin.test

coproc DRV { sv env "${STUB_ENV[@]}" "$OVRIN_BUILD/tests/drivers/desktop_driver" "$WORK/config.ini" \
    "$OVRIN_SRC/assets" 2>"$WORK/driver.log"; }
DRV_IN=${DRV[1]} DRV_OUT=${DRV[0]}
track_pid "$DRV_PID"

ask() {  # COMMAND — one answer line into $ANSWER
    echo "$1" >&"$DRV_IN"
    IFS= read -r -t 120 ANSWER <&"$DRV_OUT" || { tail -50 "$WORK/driver.log"; fail "no answer to $1"; }
    case "$ANSWER" in '{"error"'*) tail -50 "$WORK/driver.log"; fail "$1: $ANSWER";; esac
}
# t KEY [NAME=VALUE...] — an English interface text with its variables.
t() {
    /usr/bin/python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
for part in sys.argv[2].split("."): d = d[part]
print(d.format(**dict(a.split("=", 1) for a in sys.argv[3:])))' "$OVRIN_SRC/assets/i18n/en.json" "$@"
}
# holds JQ-FILTER [ARG-TEXT] — the window's state satisfies the filter ($x is the text).
holds() { ask state; STATE=$ANSWER; jq -e --arg x "${2:-}" "$1" <<<"$STATE" >/dev/null; }
wait_state() {  # SECONDS JQ-FILTER ARG-TEXT WHAT
    local end=$((SECONDS + $1))
    until holds "$2" "$3"; do
        [ $SECONDS -ge $end ] && { tail -40 "$WORK/driver.log"; fail "$4: $(jq -c '{window, dialogs, main: (.main // {} | del(.log))}' <<<"$STATE"); log: $(jq -r '.main.log // [] | join(" | ")' <<<"$STATE")"; }
        sleep 0.3
    done
}
wait_logged() { wait_state "${2:-120}" '.main.log | index($x) != null' "$1" "log line: $1"; }
logged_times() { ask state; jq --arg x "$1" '[.main.log[] | select(. == $x)] | length' <<<"$ANSWER"; }
wait_logged_times() {  # TEXT N [SECONDS] — the line has been logged N times
    wait_state "${3:-120}" '[.main.log[] | select(. == $x)] | length == '"$2" "$1" "log line $2 times: $1"
}
hero() {  # TITLE [SECONDS] — the hero shows TITLE, nothing in progress
    local filter='.main.hero_title == $x'
    # No router answers here and the plan has no relay: once the diagnosis is in, a
    # running server truthfully says that clients cannot reach it.
    [ "$1" = "$RUNNING" ] && filter='(.main.hero_title == $x or .main.hero_title == "'"$NEEDS_RELAY"'")'
    wait_state "${2:-120}" "$filter"' and (.main.busy | not)' "$1" "hero: $1"
}
dialog_field() { jq -r --arg n "$1" ".dialogs[] | select(.name == \$n) | .$2" <<<"$STATE"; }
account() { devbackend_ctl GET "/control/account?email=$EMAIL"; }
backend_device() { account | jq -r '.device.device_id // "none"'; }
events() { devbackend_ctl GET /control/events | jq -c --arg k "$1" '[.[] | select(.kind == $k)]'; }
open_channels() { devbackend_ctl GET /control/connections | jq '[.[] | select(.open and .device_id == "'"$ID"'")] | length'; }
wg_up() { sv wg show wg-server >/dev/null 2>&1; }
RUNNING=$(t main.state_running)
NEEDS_RELAY=$(t main.state_needs_relay)
STOPPED=$(t main.state_stopped)
VPN="Ovrin Demo"

# --- opening with the account's server on this machine ---
devbackend_ctl POST /control/link "{\"device_id\": \"$ID\", \"device_name\": \"this-pc\"}" >/dev/null
wait_state 60 '.window == "login"' "" "sign-in window"
ask "login $EMAIL demo-password"
wait_state 60 '.window == "main" and .main.tray' "" "main window in the tray"
KEY=$(sv wg show wg-server public-key 2>/dev/null || true)
wait_logged "$(t main.log_server_of vpn="$VPN" email="$EMAIL")"
hero "$RUNNING"
wait_state 30 '.main.link_badge == {text: $x, tone: "ok"}' "$(t main.badge_link)" "linked badge"
KEY=$(sv wg show wg-server public-key)
for line in "$(t main.log_server_generated key="${KEY:0:12}")" "$(t main.log_started)" \
    "$(t main.lan_ready iface=s-c$TAG)" "$(t main.log_requesting)" "$(t main.log_checking_network)"; do
    holds '.main.log | index($x) != null' "$line" || fail "not logged: $line: $(jq -r '.main.log | join(" | ")' <<<"$STATE")"
done
expect_eq "$(sv readlink -f /etc/wireguard/wg-server.conf)" "$DATA/wg-server.conf" "/etc/wireguard link"
expect_eq "$(stat -c %a "$DATA/wg-server.conf")" 600 "mode of the server .conf"
unit_on enabled wg-quick@wg-server.service || fail "wg-quick@wg-server not enabled"
expect_eq "$(sv sysctl -n net.ipv4.ip_forward)" 1 "forwarding"
sv iptables -t nat -C POSTROUTING -s 10.8.0.0/24 -o s-c$TAG -j MASQUERADE || fail "no NAT rule"
expect_contains "$(cat "$DATA/agent.lock")" '"owner": "app"' "run lock"
expect_contains "$(cat "$DATA/agent.yaml")" "email: $EMAIL" "agent.yaml"
wait_for 60 test "$(open_channels)" = 2 || fail "channels: $(devbackend_ctl GET /control/connections)"
jq -e '.dialogs == []' <<<"$STATE" >/dev/null || fail "dialogs at opening: $(jq -c .dialogs <<<"$STATE")"
pass "opening: server configuration made and started, agent linked, hero running"

# --- a client ordered by the backend shows up and connects ---
devbackend_ctl POST /control/command '{"mode": "add", "name": "phone", "wait": 30}' >/dev/null
wait_state 30 '.main.clients | map(.name) == ["phone"]' "" "phone in the table"
expect_eq "$(jq -r '.main.clients[0].state' <<<"$STATE")" "$(t main.client_disconnected)" "phone before connecting"
expect_eq "$(jq -r '.main.clients[0].ip' <<<"$STATE")" 10.8.0.2 "phone's address"
devbackend_ctl POST /control/command '{"mode": "url", "name": "phone", "wait": 30}' >/dev/null
devbackend_wait posts 1 60 "&view=get-ovpn-file-notify/" || fail "phone's configuration not uploaded"
WC=wdc$TAG
devbackend_ctl GET /control/client-conf/phone | sed 's|^AllowedIPs = .*|AllowedIPs = 10.8.0.1/32|' >"$WORK/$WC.conf"
expect_contains "$(cat "$WORK/$WC.conf")" "Endpoint = 10.78.0.1:51820" "client endpoint"
mkdir -p "$WORK/clientbin"
printf '#!/bin/sh\ncat >/dev/null\nexit 0\n' >"$WORK/clientbin/resolvconf"
chmod 755 "$WORK/clientbin/resolvconf"
in_ns "$NC" env PATH="$WORK/clientbin:$PATH" wg-quick up "$WORK/$WC.conf" >"$WORK/client-up.log" 2>&1 ||
    { cat "$WORK/client-up.log"; fail "client tunnel"; }
on_exit "ip netns exec $NC env PATH=$WORK/clientbin:$PATH wg-quick down $WORK/$WC.conf"
in_ns "$NC" ping -c 1 -W 2 10.8.0.1 >/dev/null || true
wait_state 60 '.main.clients[0].state == $x' "$(t main.client_connected)" "phone connected"
in_ns "$NC" ping -c 1 -W 2 10.8.0.1 >/dev/null || fail "no ping through the tunnel"
pass "a client ordered by the backend appears in the table and turns connected after a real handshake"

# --- stop, start, reconnect ---
ask "click stop"
hero "$STOPPED" 60
wg_up && fail "wg-server still up after stop"
unit_on enabled wg-quick@wg-server.service && fail "wg-quick@wg-server still enabled after stop"
expect_eq "$(events released | jq length)" 1 "release notices"
expect_eq "$(backend_device)" "$ID" "device at the backend after stop"
expect_eq "$(open_channels)" 2 "channels after stop"
test -e "$DATA/agent.yaml" || fail "stop deleted agent.yaml"
holds '.main.log | index($x) != null' "$(t main.log_stopped)" || fail "no stop line"
ask "click start"
hero "$RUNNING"
expect_eq "$(logged_times "$(t main.log_started)")" 2 "start lines"
wg_up || fail "wg-server not up after start"
expect_eq "$(sv wg show wg-server public-key)" "$KEY" "server key after a restart"
unit_on active wg-quick@wg-server.service || fail "wg-quick@wg-server not active"
OPENED=$(devbackend_ctl GET /control/connections | jq length)
ask "click reconnect"
wait_logged_times "$(t main.log_server_of vpn="$VPN" email="$EMAIL")" 2 90
wait_for 60 test "$(devbackend_ctl GET /control/connections | jq "[.[] | select(.id > $OPENED and .open)] | length")" = 2 ||
    fail "reconnect did not open new channels: $(devbackend_ctl GET /control/connections)"
hero "$RUNNING"
pass "stop leaves the agent linked and tells the backend; start and reconnect serve again"

# --- another machine takes the account over ---
# In a plan without the relay the channels' two 4003 closes carry no device id.
UNLINKED=$(t main.log_unlinked_elsewhere)
devbackend_ctl POST /control/link '{"device_id": "other-pc", "device_name": "other-pc"}' >/dev/null
wait_logged_times "$UNLINKED" 1
hero "$STOPPED" 60
wg_up && fail "wg-server still up after being replaced"
expect_eq "$(devbackend_ctl GET "/control/wait?kind=closed&code=4003&min=2&timeout=5" | jq -r .ok)" true "two 4003 closes"
test -e "$DATA/agent.yaml" || fail "being replaced deleted agent.yaml"
pass "another machine takes the account over: the window stops serving and says so"

# --- the move question: declined, then accepted ---
ask "click reconnect"
wait_state 60 '.dialogs | map(.name) == ["moveQuestion"]' "" "move question"
expect_eq "$(dialog_field moveQuestion title)" "$(t main.move_title)" "move title"
expect_contains "$(dialog_field moveQuestion text)" "other-pc" "move text"
expect_eq "$(dialog_field moveQuestion info)" "$(t main.move_info clients=1)" "move info"
holds '.main.log | map(select(startswith("This account'"'"'s server is on another machine: other-pc"))) | length == 1' ||
    fail "no line about the other machine"
ask "answer moveQuestion $(t common.cancel)"
wait_logged "$(t main.log_move_cancelled)" 30
expect_eq "$(backend_device)" other-pc "device at the backend after declining"
wg_up && fail "declining the move started the server"
holds '.main.hero_title == $x' "$(t main.state_not_server)" || fail "hero after declining: $(jq -r .main.hero_title <<<"$STATE")"
ask "click reconnect"
wait_state 60 '.dialogs | map(.name) == ["moveQuestion"]' "" "move question again"
ask "answer moveQuestion $(t main.move_button)"
wait_logged "$(t main.log_moved)"
expect_eq "$(backend_device)" "$ID" "device at the backend after the move"
expect_eq "$(events registered | jq '[.[] | select(.replaced and .device_id == "'"$ID"'")] | length')" 1 "register with replace"
# Once it is the account's server the window starts serving by itself.
hero "$RUNNING"
pass "the move question: declining leaves the machine not serving, moving registers it with replace"

# --- unlinked elsewhere, then the register question: declined, then accepted ---
devbackend_ctl POST /control/unlink "{\"email\": \"$EMAIL\"}" >/dev/null
wait_logged_times "$UNLINKED" 2
hero "$STOPPED" 60
ask "click reconnect"
wait_state 60 '.dialogs | map(.name) == ["registerQuestion"]' "" "register question"
expect_eq "$(dialog_field registerQuestion title)" "$(t main.register_title)" "register title"
expect_eq "$(dialog_field registerQuestion text)" "$(t main.register_text vpn="$VPN")" "register text"
ask "answer registerQuestion $(t common.no)"
wait_logged "$(t main.log_register_cancelled)" 30
wg_up && fail "declining the register question started the server"
holds '.main.hero_title == $x' "$(t main.state_not_server)" || fail "hero after declining: $(jq -r .main.hero_title <<<"$STATE")"
holds '.main.log | index($x) != null' "$(t main.log_not_started)" || fail "no line about the account without a server"
expect_eq "$(backend_device)" none "device at the backend after declining"
ask "click reconnect"
wait_state 60 '.dialogs | map(.name) == ["registerQuestion"]' "" "register question again"
ask "answer registerQuestion $(t common.yes)"
wait_logged "$(t main.log_registered)"
expect_eq "$(backend_device)" "$ID" "device at the backend after registering"
expect_eq "$(account | jq -r .device.server_public_key)" "$KEY" "server key sent at registration"
hero "$RUNNING"
pass "the register question: declining registers nothing, accepting makes this machine the server"

# --- start at boot ---
ask "click autostart"
wait_logged "$(t main.autostart_on)" 60
wait_state 30 '.main.autostart.checked and .main.autostart.enabled' "" "switch on"
unit_on enabled ovrin-agent.service || fail "ovrin-agent.service not enabled"
sv test -f /etc/systemd/system/ovrin-agent.service || fail "no unit file"
expect_contains "$(sv cat /etc/systemd/system/ovrin-agent.service)" "ExecStart=$OVRIN_BUILD/tests/drivers/desktop_driver --agent" "unit command"
pass "the start-at-boot switch registers the background agent"

# --- unlink ---
UNREGISTERED=$(events unregistered | jq length)
ask "click unlink"
wait_state 30 '.dialogs | map(.name) == ["unlinkQuestion"]' "" "unlink question"
ask "answer unlinkQuestion $(t main.unlink)"
wait_logged "$(t main.log_unlinked)"
wait_state 60 '.main.busy | not' "" "unlink finished"
holds '.main.log | index($x) != null' "$(t main.log_autostart_off)" || fail "no start-at-boot line"
wg_up && fail "wg-server still up after unlink"
unit_on enabled wg-quick@wg-server.service && fail "wg-quick@ still enabled after unlink"
unit_on enabled ovrin-agent.service && fail "ovrin-agent.service still enabled after unlink"
sv test -e /etc/systemd/system/ovrin-agent.service && fail "unit file left after unlink"
expect_eq "$(backend_device)" none "device at the backend after unlink"
expect_eq "$(events unregistered | jq '[.[] | select(.device_id == "'"$ID"'")] | length')" $((UNREGISTERED + 1)) "unregister requests"
for f in agent.yaml agent.lock relay.key wg-relay.conf; do test -e "$DATA/$f" && fail "$f left after unlink"; done
test -e "$DATA/clients/phone.conf" && fail "client file left after unlink"
grep -q '^\[Peer\]' "$DATA/wg-server.conf" && fail "peer left in the server .conf"
expect_eq "$(open_channels)" 0 "channels after unlink"
wait_state 30 '.window == "main" and .main.logout.enabled and (.main.autostart.checked | not)' "" "still signed in"
wait_state 30 '.main.clients == []' "" "no clients after unlink"
pass "unlink stops the server, unlinks at the backend, deletes credentials, clients and start at boot; the window stays"

# --- sign-out from a machine that serves ---
ask "click reconnect"
wait_state 60 '.dialogs | map(.name) == ["registerQuestion"]' "" "register question after unlink"
ask "answer registerQuestion $(t common.yes)"
wait_logged "$(t main.log_registered)"
ask "click start"
hero "$RUNNING"
wait_for 60 test "$(open_channels)" = 2 || fail "channels before sign-out"
test -e "$DATA/session.json" || fail "no saved session before sign-out"
ask "click logout"
wait_state 30 '.dialogs | map(.name) == ["logoutQuestion"]' "" "sign-out question"
expect_eq "$(dialog_field logoutQuestion text)" "$(t main.logout_text)" "sign-out text"
ask "answer logoutQuestion $(t main.logout)"
wait_state 120 '.window == "login"' "" "back to the sign-in window"
wg_up && fail "wg-server still up after sign-out"
test -e "$DATA/agent.lock" && fail "run lock kept after sign-out"
test -e "$DATA/session.json" && fail "session kept after sign-out"
test -e "$DATA/agent.yaml" && fail "agent.yaml kept after sign-out"
ls "$DATA"/clients/*.conf >/dev/null 2>&1 && fail "client files kept after sign-out: $(ls "$DATA/clients")"
grep -q '^\[Peer\]' "$DATA/wg-server.conf" && fail "peer left in the server .conf after sign-out"
expect_eq "$(backend_device)" none "device at the backend after sign-out"
wait_for 60 test "$(open_channels)" = 0 || fail "channels after sign-out: $(devbackend_ctl GET /control/connections)"
pass "sign-out returns to the sign-in window with the agent stopped, the run lock released and the machine left"

echo quit >&"$DRV_IN"
wait "$DRV_PID" || fail "driver exit status $?"
