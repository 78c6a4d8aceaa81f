# Shared set-up of the notify integration tests (sourced after lib.sh): a server
# namespace with a WireGuard server, the development backend inside it, a
# config.yaml for the agent and the device linked at the backend.
source "$OVRIN_SRC/tools/devbackend.sh"

SRV=nsrv$TAG
WGS=wgs$TAG
DATA=$WORK/data
CONF=$WORK/config.yaml

# notify_setup [devbackend options] — namespace, WireGuard server, backend, link.
# WG_BACKEND (default native) is the agent's peer backend; WIREGUARD_EXTRA adds
# lines (indented by two blanks) to its wireguard settings.
notify_setup() {
    netns_add "$SRV"
    mkdir -p "$DATA" "$WORK/bin"
    local key
    key=$(wg genkey)
    cat >"$WORK/$WGS.conf" <<CONF
[Interface]
PrivateKey = $key
Address = 10.8.0.1/24
ListenPort = 51820
CONF
    chmod 600 "$WORK/$WGS.conf"
    in_ns "$SRV" wg-quick up "$WORK/$WGS.conf" >"$WORK/wg-up.log" 2>&1 || { cat "$WORK/wg-up.log"; fail "server up"; }
    on_exit "ip netns exec $SRV wg-quick down $WORK/$WGS.conf"

    DEVBACKEND_NETNS=$SRV devbackend_start "$@"
    export DEVBACKEND_NETNS=$SRV
    local port=${DEVBACKEND_HOST##*:}
    cat >"$WORK/UPNP_conf.yaml" <<YAML
- Name: VPN
  Protocol: UDP
  ExternalPort: 51820
  InternalPort: 51820
  Active: true
- Name: SSH
  Protocol: TCP
  ExternalPort: 22
  InternalPort: 22
  Active: true
YAML
    cat >"$CONF" <<YAML
data_dir: $DATA
upnp_conf: $WORK/UPNP_conf.yaml
device_id: dev$TAG
backend:
  url: $DEVBACKEND_URL
  ca_file: $DEVBACKEND_CA
wireguard:
  backend: ${WG_BACKEND:-native}
  interface: $WGS
  server_conf: $WORK/$WGS.conf
  endpoint_host: 10.77.0.1
  client_allowed_ips: 10.8.0.0/24
${WIREGUARD_EXTRA:-}
notify:
  status_interval: 1
  reconnect_delay: 0.3
  espera_retirado: ${ESPERA_RETIRADO:-3}
  ping_interval: ${PING_INTERVAL:-30}
  ping_timeout: ${PING_TIMEOUT:-50}
network:
  probe_host: 127.0.0.1
  probe_port: $port
  ip_echo_services: [null, null, null]
  upnp_wan_timeout: 0.2
  echo_timeout: 0.2
upnp:
  discovery_wait: 0.2
${EXTRA_CONFIG:-}
YAML
    devbackend_ctl POST /control/link "{\"device_id\": \"dev$TAG\"}" >"$WORK/prov.json"
    DEVICE_TOKEN=$(jq -r .device_token "$WORK/prov.json")
    EMAIL=$(jq -r .email "$WORK/prov.json")
    WS_TOKEN=$(jq -r .ws_token "$WORK/prov.json")
    [ -n "$DEVICE_TOKEN" ] && [ "$DEVICE_TOKEN" != null ] || fail "no device token in $(cat "$WORK/prov.json")"
}

# notify_start [extra notify options] — runs notify in the server namespace.
notify_start() {
    # ip netns exec replaces itself with notify, so that $! is notify itself.
    ip netns exec "$SRV" "$BIN/notify" --config "$CONF" -t "$DEVICE_TOKEN" -e "$EMAIL" --ws-token "$WS_TOKEN" "$@" \
        >>"$WORK/notify.log" 2>&1 &
    NOTIFY_PID=$!
    track_pid "$NOTIFY_PID"
}

notify_log() { cat "$WORK/notify.log"; }

# posts VIEW — the form posts received on that view (JSON list).
posts() { devbackend_ctl GET "/control/posts?view=$1"; }

# last_status — the latest status message received.
last_status() { devbackend_ctl GET /control/status-messages/last | jq -c .message; }

# status_until JQ_FILTER — waits up to a minute for a status message that satisfies the filter.
status_until() {
    local end=$((SECONDS + 60))
    while [ $SECONDS -lt $end ]; do
        last_status | jq -e "$1" >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    return 1
}

# client_connects NS CONF — raises the client file CONF (named after its interface)
# in NS, then waits for its handshake with the server and pings 10.8.0.1 through it.
client_connects() {
    local ns=$1 conf=$2 iface
    iface=$(basename "$conf" .conf)
    chmod 600 "$conf"
    # wg-quick calls resolvconf for a DNS line; the namespace has none.
    printf '#!/bin/sh\ncat >/dev/null\nexit 0\n' >"$WORK/bin/resolvconf"
    chmod +x "$WORK/bin/resolvconf"
    in_ns "$ns" env PATH="$WORK/bin:$PATH" wg-quick up "$conf" >"$WORK/$iface-up.log" 2>&1 \
        || { cat "$WORK/$iface-up.log"; fail "client up"; }
    on_exit "ip netns exec $ns env PATH=$WORK/bin:$PATH wg-quick down $conf"
    in_ns "$ns" ping -c 1 -W 2 10.8.0.1 >/dev/null || true
    wait_for 60 sh -c "ip netns exec $ns wg show $iface latest-handshakes | awk '{exit \$2 == 0}'" \
        || fail "no handshake: $(in_ns "$ns" wg show "$iface")"
    wait_for 60 in_ns "$ns" ping -c 1 -W 2 10.8.0.1 || fail "no ping through the tunnel"
}
