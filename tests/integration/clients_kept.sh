#!/usr/bin/env bash
# A device that imported its configuration once (as a phone that scanned the QR
# code) never downloads it again, so every rebuild of the clients must leave its
# keys alone. A real WireGuard client in the next namespace keeps reaching the
# server across what rebuilds the clients: the agent controller's Reconnect
# (stop, start), a restart of the program (a new process, signed in again), a
# change of the account's list (one client added, another dropped) and a second
# `ovrin setup` on the same machine.
#
#   server (wg0 10.8.0.1, development backend) 10.77.0.1 ── 10.77.0.2 client
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tools/devbackend.sh"

NS=ks$TAG NL=kl$TAG
no_dns "$NS"
netns_add "$NS"
netns_add "$NL"
veth "$NS" s-l$TAG 10.77.0.1/24 "$NL" l-s$TAG 10.77.0.2/24

export DEVBACKEND_NETNS=$NS
devbackend_start >/dev/null
on_exit devbackend_stop
devbackend_ctl POST /control/account '{"plan": {"name": "free", "relay": false}, "clients": ["phone", "tablet"]}' >/dev/null
jqf() { /usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1]); [d:=d[k] if not isinstance(d, list) else d[int(k)] for k in sys.argv[2:]]; print(json.dumps(d) if isinstance(d, (dict, list, bool)) or d is None else d)' "$@"; }

private_wireguard "$NS"
sv() { nsenter -t "$HOLDER" -m -n "$@"; }

APP=$WORK/app
DATA=$WORK/data
server_tunnel "$APP" "$DATA" 10.77.0.1

# The desktop program's agent controller (tests/drivers/agent_driver), one
# process per run of the program.
driver_up() {
    coproc DRV { sv env OVRIN_EMAIL=demo@ovrin.test OVRIN_PASSWORD=demo-password \
        "$OVRIN_BUILD/tests/drivers/agent_driver" "$APP/config.ini" "$OVRIN_SRC/assets/i18n" 2>>"$WORK/driver.log"; }
    # Copies: bash unsets DRV and DRV_PID as soon as it reaps the driver.
    DRV_IN=${DRV[1]} DRV_OUT=${DRV[0]} DRV_PROC=$DRV_PID
    track_pid "$DRV_PROC"
}
driver_down() {
    echo quit >&"$DRV_IN"
    wait "$DRV_PROC" || fail "driver exit status $?"
}
ask() {  # COMMAND — one answer line into $ANSWER
    echo "$1" >&"$DRV_IN"
    IFS= read -r -t 120 ANSWER <&"$DRV_OUT" || { tail -40 "$WORK/driver.log"; fail "no answer to $1"; }
    case "$ANSWER" in '{"error"'*) tail -40 "$WORK/driver.log"; fail "$1: $ANSWER";; esac
}
uploads() { devbackend_wait posts "$1" 60 "&view=get-ovpn-file-notify/" || fail "$2: fewer than $1 configurations uploaded"; }
peers() { sv wg show wg0 peers; }
key_of() { grep '^PrivateKey' "$1" | cut -d= -f2- | tr -d ' ' | wg pubkey; }

driver_up
ask login
ask link
expect_eq "$(jqf "$ANSWER" record state)" ready "registration"
ask start
uploads 2 "first start"
pass "first start: the account's clients are made and their configurations uploaded"

# The phone imports its configuration once, routing only the server's VPN address.
WL=kw$TAG
devbackend_ctl GET /control/client-conf/phone | sed 's|^AllowedIPs = .*|AllowedIPs = 10.8.0.1/32|' >"$WORK/$WL.conf"
chmod 600 "$WORK/$WL.conf"
PHONE_KEY=$(key_of "$WORK/$WL.conf")
TABLET_KEY=$(key_of "$DATA/clients/tablet.conf")
mkdir -p "$WORK/bin"
printf '#!/bin/sh\ncat >/dev/null\nexit 0\n' >"$WORK/bin/resolvconf"
chmod +x "$WORK/bin/resolvconf"
in_ns "$NL" env PATH="$WORK/bin:$PATH" wg-quick up "$WORK/$WL.conf" >"$WORK/wl-up.log" 2>&1 || { cat "$WORK/wl-up.log"; fail "client up"; }
on_exit "ip netns exec $NL env PATH=$WORK/bin:$PATH wg-quick down $WORK/$WL.conf"
wait_for 60 in_ns "$NL" ping -c 1 -W 2 10.8.0.1 >/dev/null || fail "the phone never reached the server"
pass "the phone connects with the configuration it imported"

# still_connected WHAT — the phone's own key is still the server's peer and
# packets still pass with the configuration it imported at the start.
still_connected() {
    expect_contains "$(peers)" "$PHONE_KEY" "$1: server peers"
    wait_for 60 in_ns "$NL" ping -c 1 -W 2 10.8.0.1 >/dev/null || fail "$1: the phone lost the server"
    local shake
    shake=$(sv wg show wg0 latest-handshakes | awk -v k="$PHONE_KEY" '$1 == k {print $2}')
    [ "${shake:-0}" -gt 0 ] || fail "$1: no handshake of the phone's key"
}
no_new_keys() {  # WHAT — no line tells of new keys
    case "$(jqf "$ANSWER" lines)" in *"New keys for"*) fail "$1: $ANSWER";; esac
}

# Reconnect, as the window runs it: stop, then start with a fresh record.
ask stop
ask start
no_new_keys "reconnect"
uploads 4 "reconnect"
still_connected "reconnect"
pass "reconnect keeps the phone's keys, uploads the configurations again, and the phone stays connected"

# The program restarts: a new process signs in again (the session resumed) and starts.
ask stop
driver_down
driver_up
ask login
ask start
no_new_keys "restart"
uploads 6 "restart"
still_connected "restart"
pass "a restart of the program keeps the phone connected"

# The account's list changes: laptop added, tablet dropped.
devbackend_ctl POST /control/account '{"clients": ["phone", "laptop"]}' >/dev/null
ask stop
ask start
no_new_keys "new list"
case "$(peers)" in *"$TABLET_KEY"*) fail "the dropped tablet is still a peer: $(peers)";; esac
[ -e "$DATA/clients/tablet.conf" ] && fail "the dropped tablet's file is still there"
grep -q "### begin laptop" "$DATA/wg0.conf" || fail "laptop not made: $(cat "$DATA/wg0.conf")"
[ -s "$DATA/clients/laptop.conf" ] || fail "no file for the laptop"
still_connected "new list"
pass "a new list adds the laptop, drops the tablet and keeps the phone connected"
ask stop
driver_down

# A second `ovrin setup` on this machine rebuilds the clients once more.
port=${DEVBACKEND_HOST##*:}
cat >"$WORK/config.yaml" <<YAML
data_dir: $DATA
upnp_conf: $DATA/UPNP_conf.yaml
backend:
  url: $DEVBACKEND_URL
  ca_file: $DEVBACKEND_CA
wireguard:
  backend: native
  interface: wg0
  server_conf: $DATA/wg0.conf
  configs_dir: $DATA/clients
  endpoint_host: 10.77.0.1
network:
  probe_host: 127.0.0.1
  probe_port: $port
  ip_echo_services: []
relay:
  enabled: false
YAML
set +e
out=$(printf 'demo-password\n' | sv "$BIN/ovrin" setup --config "$WORK/config.yaml" \
    -e demo@ovrin.test --password-stdin --yes --no-relay 2>"$WORK/setup.err")
rc=$?
set -e
[ "$rc" = 0 ] || { echo "$out"; cat "$WORK/setup.err"; fail "ovrin setup exit status $rc"; }
expect_contains "$out" "Client 'phone' kept its keys; config uploaded (OK)." "setup lines"
expect_contains "$out" "Client 'laptop' kept its keys; config uploaded (OK)." "setup lines"
case "$out" in *"new keys"*|*"New keys"*) fail "setup made new keys: $out";; esac
still_connected "second setup"
pass "a second ovrin setup keeps every client's keys and the phone connected"
