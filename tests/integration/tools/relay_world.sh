# The relay host of the relay tests (sourced after lib.sh and tools/devbackend.sh).

# relay_host_up NS IF ADDR — tells the development backend that its relay host is
# ADDR (tunnel port 51999, client ports from 40000, name it-relay) and raises
# that host as WireGuard interface IF (10.99.0.1/16) inside NS with the backend's
# relay key. The interface learns each server's tunnel key later, from the
# backend (GET /control/relay: registered_key).
relay_host_up() {
    local ns=$1 ifname=$2 addr=$3
    devbackend_ctl POST /control/relay "{\"host\": \"$addr\", \"endpoint_port\": 51999, \"client_port_base\": 40000, \"name\": \"it-relay\"}" >/dev/null
    local priv
    priv=$(devbackend_ctl GET /control/relay | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["host"]["private_key"])')
    cat >"$WORK/$ifname.conf" <<CONF
[Interface]
PrivateKey = $priv
Address = 10.99.0.1/16
ListenPort = 51999
CONF
    chmod 600 "$WORK/$ifname.conf"
    ip netns exec "$ns" wg-quick up "$WORK/$ifname.conf" >/dev/null 2>&1 || fail "relay host interface"
    on_exit "ip netns exec $ns wg-quick down $WORK/$ifname.conf"
}
