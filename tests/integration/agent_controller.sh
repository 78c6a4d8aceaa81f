#!/usr/bin/env bash
# The desktop application's agent controller, for real (tests/drivers/agent_driver
# plays the main window). A server behind a "CGNAT" router signs in at the
# development backend and starts serving: both channels connect, a client the
# backend orders shows up as a client row and handshakes from a namespace beside
# the server, and the status record reads as it should while starting, serving
# and, once the plan includes it, serving through the relay host. stop() ends
# every service and releases the run lock, and the background agent
# (ovrin-server --agent) takes over with the same identity.
#
#   relay 11.0.0.10 ── inet 11.0.0.1 (backend; 8.8.8.8 answers the probe)
#                        │
#                    100.64.0.2 cgnat router ── 192.168.77.2 server (wg0 10.8.0.1) ── 10.77.0.2 client
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tools/devbackend.sh"
source "$OVRIN_SRC/tests/integration/tools/relay_world.sh"

NI=ai$TAG NR=ar$TAG NC=ac$TAG NS=as$TAG NL=al$TAG
# The server namespace resolves nothing (no DNS server answers on its loopback),
# so the public-address lookups fail at once instead of leaving the machine.
no_dns "$NS"
for ns in $NI $NR $NC $NS $NL; do netns_add "$ns"; done
veth $NI i-r$TAG 11.0.0.1/24 $NR r-i$TAG 11.0.0.10/24
veth $NI i-c$TAG 100.64.0.1/30 $NC c-i$TAG 100.64.0.2/30
veth $NC c-s$TAG 192.168.77.1/24 $NS s-c$TAG 192.168.77.2/24
veth $NS s-l$TAG 10.77.0.1/24 $NL l-s$TAG 10.77.0.2/24
in_ns $NR ip route add default via 11.0.0.1
in_ns $NC ip route add default via 100.64.0.1
in_ns $NS ip route add default via 192.168.77.1
for ns in $NI $NC; do in_ns $ns sysctl -qw net.ipv4.ip_forward=1; done
in_ns $NC iptables -t nat -A POSTROUTING -o c-i$TAG -j MASQUERADE
in_ns $NC iptables -A FORWARD -i c-i$TAG -m conntrack --ctstate NEW -j DROP
# The channels first wait for the connectivity probe (8.8.8.8:53): the
# "internet" namespace holds that address.
ip -n $NI addr add 8.8.8.8/32 dev lo
tcp_acceptor $NI 8.8.8.8 53

export DEVBACKEND_NETNS=$NI
devbackend_start --plain --host 11.0.0.1 >/dev/null
devbackend_ctl POST /control/account '{"plan": {"name": "free", "relay": false}}' >/dev/null
jqf() { /usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1]); [d:=d[k] if not isinstance(d, list) else d[int(k)] for k in sys.argv[2:]]; print(json.dumps(d) if isinstance(d, (dict, list, bool)) or d is None else d)' "$@"; }
RIF=wr$TAG
relay_host_up $NR $RIF 11.0.0.10

# A private /run/wireguard for the server namespace: its interfaces keep their
# real names (wg0, wg-relay) whatever runs beside this test.
private_wireguard $NS
sv() { nsenter -t "$HOLDER" -m -n "$@"; }

# The WireGuard server, as the server manager leaves it: configured and up.
APP=$WORK/app
DATA=$WORK/data
mkdir -p "$APP" "$DATA"
cp "$BIN/ovrin-server" "$APP/ovrin-server"
server_tunnel "$APP" "$DATA" 10.77.0.1

coproc DRV { sv env OVRIN_EMAIL=demo@ovrin.test OVRIN_PASSWORD=demo-password \
    "$OVRIN_BUILD/tests/drivers/agent_driver" "$APP/config.ini" "$OVRIN_SRC/assets/i18n" 2>"$WORK/driver.log"; }
# Copies: bash unsets DRV and DRV_PID as soon as it reaps the driver.
DRV_IN=${DRV[1]} DRV_OUT=${DRV[0]} DRV_PROC=$DRV_PID
track_pid "$DRV_PROC"
ask() {  # COMMAND — one answer line into $ANSWER
    echo "$1" >&"$DRV_IN"
    IFS= read -r -t 120 ANSWER <&"$DRV_OUT" || { cat "$WORK/driver.log"; fail "no answer to $1"; }
    case "$ANSWER" in '{"error"'*) cat "$WORK/driver.log"; fail "$1: $ANSWER";; esac
}
st() { jqf "$STATUS" "$@"; }
status_where() {  # PYTHON-EXPRESSION on s — true once the status record satisfies it
    ask status
    STATUS=$ANSWER
    /usr/bin/python3 -c 'import json,sys; s=json.loads(sys.argv[1]); sys.exit(0 if eval(sys.argv[2]) else 1)' "$STATUS" "$1"
}
wait_status() {  # SECONDS EXPRESSION WHAT
    local end=$((SECONDS + $1))
    until status_where "$2"; do
        [ $SECONDS -ge $end ] && { cat "$WORK/driver.log" | tail -40; fail "$3: $STATUS"; }
        sleep 0.3
    done
}
text() { /usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))["agent"][sys.argv[2]]; print(d.format(**dict(a.split("=",1) for a in sys.argv[3:])))' "$OVRIN_SRC/assets/i18n/en.json" "$@"; }

ask login
ask link
expect_eq "$(jqf "$ANSWER" record state)" ready "registration"
DEVICE_TOKEN=$(jqf "$ANSWER" record device_token)

# Starting: the backend refuses every channel handshake for now.
devbackend_ctl POST /control/next '{"path": "/ws/", "status": 503, "times": null}' >/dev/null
ask start
lines=$(jqf "$ANSWER" lines)
expected=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' \
    "$(text ports_saved)" \
    "$(text firewall_none port=51820 proto=udp)" \
    "$(text upnp_started interval=120)" \
    "$(text connecting host="$DEVBACKEND_HOST")")
expect_eq "$lines" "$expected" "start lines"
status_where 'True'
for check in 's["running"]' 's["mode"] == "direct"' 'not s["status_connected"] and not s["commands_connected"]' \
    'not s["no_nat"]' 's["plan_known"] and s["plan_no_relay"] and s["plan_name"] == "free"' \
    'not s["relay_available"] and not s["relay_online"]' \
    '"public_ip" not in s and "local_ip" not in s and s["connected_users"] == []'; do
    /usr/bin/python3 -c 'import json,sys; s=json.loads(sys.argv[1]); sys.exit(0 if eval(sys.argv[2]) else 1)' \
        "$STATUS" "$check" || fail "starting: $check: $STATUS"
done
expect_contains "$(cat "$DATA/agent.lock")" '"owner": "app"' "run lock while serving"
expect_contains "$(cat "$DATA/agent.yaml")" "device_token: $DEVICE_TOKEN" "agent.yaml"
pass "starting: lines in order, running but not connected, plan without relay, lock taken as the app"

# Serving: the channels connect and the first status message arrives.
devbackend_ctl DELETE /control/next >/dev/null
wait_status 60 's["status_connected"] and s["commands_connected"] and "local_ip" in s' "channels connected"
expect_eq "$(st local_ip)" 192.168.77.2 "local address"
expect_eq "$(st upnp_diagnose)" no_upnp_could_not_read_wan "diagnosis"
wait_status 60 '"upnp" in s' "first UPnP cycle"
expect_eq "$(st upnp router)" false "router found"
devbackend_wait open 2 60 >/dev/null || fail "both channels should be open"
pass "serving: both channels connected, addresses and diagnosis from the status message, UPnP result"

devbackend_ctl POST /control/command '{"mode": "add", "name": "phone", "wait": 10}' >/dev/null
has_row() { ask clients; /usr/bin/python3 -c 'import json,sys; r=json.loads(sys.argv[1])["clients"]; sys.exit(0 if any(eval(sys.argv[2]) for c in r) else 1)' "$ANSWER" "$1"; }
wait_for 60 has_row 'c["name"] == "phone" and c["virtual_ip"] == "10.8.0.2" and not c["connected"]' \
    || fail "no row for phone: $ANSWER"
devbackend_ctl POST /control/command '{"mode": "url", "name": "phone", "wait": 10}' >/dev/null
devbackend_wait posts 1 60 "&view=get-ovpn-file-notify/" || fail "configuration not uploaded"
WL=wl$TAG
# The configuration as delivered, routing only the server's VPN address.
devbackend_ctl GET /control/client-conf/phone | sed 's|^AllowedIPs = .*|AllowedIPs = 10.8.0.1/32|' >"$WORK/$WL.conf"
chmod 600 "$WORK/$WL.conf"
expect_contains "$(cat "$WORK/$WL.conf")" "Endpoint = 10.77.0.1:51820" "client endpoint"
mkdir -p "$WORK/bin"
printf '#!/bin/sh\ncat >/dev/null\nexit 0\n' >"$WORK/bin/resolvconf"
chmod +x "$WORK/bin/resolvconf"
in_ns $NL env PATH="$WORK/bin:$PATH" wg-quick up "$WORK/$WL.conf" >"$WORK/wl-up.log" 2>&1 || { cat "$WORK/wl-up.log"; fail "client up"; }
on_exit "ip netns exec $NL env PATH=$WORK/bin:$PATH wg-quick down $WORK/$WL.conf"
in_ns $NL ping -c 1 -W 2 10.8.0.1 >/dev/null || true
wait_for 60 has_row 'c["name"] == "phone" and c["connected"] and c["last_seen"] not in ("-", "never")' \
    || fail "phone never connected: $ANSWER"
wait_for 60 in_ns $NL ping -c 1 -W 2 10.8.0.1 || fail "no ping through the tunnel"
# The url command's result is kept once the backend has answered its upload.
wait_status 60 '[c["result"] for c in s["commands"]] == ["OK", "OK"]' "command history"
pass "a client ordered by the backend is a client row and connects from the next namespace"

# The account moves to a plan with relay: the plan message makes the network
# count, which cannot take incoming connections, so the relay is requested
# (two diagnoses of about 20 s each on this network).
devbackend_ctl POST /control/account '{"plan": {"name": "pro", "relay": true}}' >/dev/null
devbackend_ctl POST /control/command '{"mode": "plan", "plan": {"name": "pro", "relay": true}, "wait": 10}' >/dev/null
wait_status 180 's["mode"] == "relay"' "relay mode"
CLIENT_EP=$(st relay_endpoint)
expect_eq "${CLIENT_EP%%:*}" 11.0.0.10 "relay endpoint host"
expect_eq "$(st relay_name)" it-relay "relay name"
for check in 's["relay_available"] and not s["plan_no_relay"] and s["plan_name"] == "pro"' '"relay_error" not in s'; do
    /usr/bin/python3 -c 'import json,sys; s=json.loads(sys.argv[1]); sys.exit(0 if eval(sys.argv[2]) else 1)' \
        "$STATUS" "$check" || fail "relay: $check: $STATUS"
done
ask lines
expected=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' \
    "$(text plan_changed plan=pro)" "$(text relay_active endpoint="$CLIENT_EP")")
expect_eq "$(jqf "$ANSWER" lines)" "$expected" "lines for the window"
sv wg show wg-relay >/dev/null 2>&1 || fail "wg-relay not up"

relay_json=$(devbackend_ctl GET /control/relay)
KEY=$(jqf "$relay_json" registered_key)
TUN_IP=$(jqf "$relay_json" record tunnel_ip)
expect_eq "$KEY" "$(sv wg show wg-relay public-key)" "registered tunnel key"
in_ns $NR wg set $RIF peer "$KEY" allowed-ips "$TUN_IP/32"
wait_status 60 's["relay_online"]' "relay tunnel handshake"
# Whichever host serves, estado.json carries its coordinator's relay state
# (`ovrin status` reads there whether a relayed port is served through the
# relay): written after SINCE (epoch seconds) by HOST.
relay_in_status_file() {  # HOST SINCE
    wait_for 60 jq -e --argjson since "$2" '.ts > $since and .relay.mode == "relay" and .relay.up' "$DATA/estado.json" \
        || fail "$1: no relay state in estado.json: $(cat "$DATA/estado.json" 2>&1)"
}
relay_in_status_file "desktop application" 0
pass "relay: plan message, relay requested, mode and endpoint in the status record and estado.json, tunnel online"

# The background agent waits while the app holds the lock...
AGENT_LOG=$WORK/agent.log
DEVICE_ID=$(cat "$DATA/device_id")
# nsenter execs the program: $! is the agent itself.
nsenter -t "$HOLDER" -m -n "$APP/ovrin-server" --agent 2>"$AGENT_LOG" &
AGENT_PID=$!
track_pid $AGENT_PID
wait_for 60 grep -q "Agente de Ovrin Server en marcha" "$AGENT_LOG" || { cat "$AGENT_LOG"; fail "agent did not start"; }
# ...and takes over once the app stops serving.
conns() {  # PYTHON-EXPRESSION on the list c of channel connections
    /usr/bin/python3 -c 'import json,sys; c=json.loads(sys.argv[1]); sys.exit(0 if eval(sys.argv[2]) else 1)' \
        "$(devbackend_ctl GET /control/connections)" "$1"
}
APP_LAST=$(devbackend_ctl GET /control/connections | /usr/bin/python3 -c 'import json,sys; print(max(c["id"] for c in json.load(sys.stdin)))')
HANDED_OVER=$(date +%s.%N)
ask stop
status_where 'True'
expect_eq "$(st running)" false "running after stop"
wait_for 60 conns "not any(x['open'] for x in c if x['id'] <= $APP_LAST)" || fail "the app's channels are still open: $(devbackend_ctl GET /control/connections)"
sv wg show wg-relay >/dev/null 2>&1 || fail "stop must leave the relay tunnel up"
connected="INFO agent_service: Agente conectado con $DEVBACKEND_HOST como demo@ovrin.test"
wait_for 60 grep -qF "$connected" "$AGENT_LOG" || { cat "$AGENT_LOG"; fail "the background agent did not take over"; }
expect_contains "$(cat "$AGENT_LOG")" "Este equipo sirve a traves de un relay; se mantiene el tunel." "agent log"
expect_contains "$(cat "$DATA/agent.lock")" '"owner": "service"' "run lock after the hand-over"
relay_in_status_file "background agent" "$HANDED_OVER"
# The backend keeps a channel open only for the account's registered device and token.
wait_for 60 conns "sorted(x['channel'] for x in c if x['id'] > $APP_LAST and x['open'] and x['device_id'] == '$DEVICE_ID' and x['email'] == 'demo@ovrin.test') == ['commands', 'status']" \
    || fail "agent channels: $(devbackend_ctl GET /control/connections)"
pass "stop releases the lock and leaves the relay tunnel; the background agent serves with the same identity"

echo quit >&"$DRV_IN"
wait "$DRV_PROC" || fail "driver exit status $?"
kill "$AGENT_PID"
wait "$AGENT_PID" || fail "agent exit status $?"
expect_contains "$(cat "$AGENT_LOG")" "INFO agent_service: Agente detenido." "agent log"
