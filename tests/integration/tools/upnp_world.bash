# A home network in namespaces (sourced after lib.sh):
#   server (192.168.77.10) and lan2 (192.168.77.20) on a bridge inside the router,
#   the router (LAN 192.168.77.1, WAN $1) running miniupnpd (nftables variant),
#   and an "internet" namespace ($2) with public-IP echo services on port 8080
#   (the caller's address) and 8081 (answers 81.1.1.1).
# upnp_world WAN/CIDR INET/CIDR SECURE_MODE(yes|no) [MINIUPNPD_LINE...]
# Extra key=value lines replace those of miniupnpd.conf (for example
# enable_upnp=no enable_natpmp=yes: miniupnpd then serves PCP and NAT-PMP on UDP 5351).
# Sets SRV, LAN2, RTR, INET, WAN_IP, INET_IP, CONFIG (the server's config.yaml) and PORTS.

# A search from the server's LAN finds the router (whatever state its WAN is in).
_searched() {
    local out
    out=$(in_ns $SRV upnpc -m s$TAG -s 2>&1) || true  # fails on a router whose WAN is down
    case $out in *"desc: http://192.168.77.1:2189/"*) ;; *) return 1;; esac
}

upnp_world() {
    local wan=$1 inet=$2 secure=$3
    shift 3
    WAN_IP=${wan%/*}
    INET_IP=${inet%/*}
    SRV=srv-$TAG LAN2=lan2-$TAG RTR=rtr-$TAG INET=inet-$TAG
    for ns in $SRV $LAN2 $RTR $INET; do netns_add $ns; done

    veth $RTR w$TAG "$wan" $INET i$TAG "$inet"
    ip -n $RTR link add br$TAG type bridge
    ip -n $RTR addr add 192.168.77.1/24 dev br$TAG
    ip -n $RTR link set br$TAG up
    local host addr
    for host in srv lan2; do
        local ns=$SRV; addr=192.168.77.10
        [ $host = lan2 ] && ns=$LAN2 && addr=192.168.77.20
        ip link add ${host:0:1}$TAG netns $ns type veth peer name r${host:0:1}$TAG netns $RTR
        ip -n $ns addr add $addr/24 dev ${host:0:1}$TAG
        ip -n $ns link set ${host:0:1}$TAG up
        ip -n $ns route add default via 192.168.77.1
        ip -n $RTR link set r${host:0:1}$TAG master br$TAG up
    done
    ip -n $RTR route add default via $INET_IP
    in_ns $RTR sysctl -qw net.ipv4.ip_forward=1

    # The chains miniupnpd fills, plus masquerading out of the WAN.
    in_ns $RTR nft -f - <<NFT
table inet filter {
    chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
    chain miniupnpd { }
    chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
    chain postrouting { type nat hook postrouting priority 100; policy accept; oifname "w$TAG" masquerade; jump postrouting_miniupnpd; }
    chain prerouting_miniupnpd { }
    chain postrouting_miniupnpd { }
}
NFT
    cat > $WORK/miniupnpd.conf <<CONF
ext_ifname=w$TAG
listening_ip=br$TAG
http_port=2189
enable_natpmp=no
secure_mode=$secure
lease_file=$WORK/upnp.leases
system_uptime=yes
uuid=3d3cec3a-8cf0-11e0-98ee-00$TAG$TAG
CONF
    local line
    for line in "$@"; do
        sed -i "/^${line%%=*}=/d" $WORK/miniupnpd.conf
        echo "$line" >> $WORK/miniupnpd.conf
    done
    printf 'allow 1024-65535 192.168.77.0/24 1-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n' >> $WORK/miniupnpd.conf
    in_ns $RTR miniupnpd -f $WORK/miniupnpd.conf -d -P $WORK/miniupnpd.pid 2>$WORK/miniupnpd.log &
    track_pid $!
    # Ready means answering: its HTTP and SSDP sockets bound, and a search from
    # the server's LAN answered (a test's first step must not race its start).
    if grep -q '^enable_upnp=no' $WORK/miniupnpd.conf; then
        wait_for 60 in_ns $RTR sh -c "ss -lun | grep -q ':5351 '" || { cat $WORK/miniupnpd.log; fail "miniupnpd did not start"; }
    else
        wait_for 60 in_ns $RTR sh -c "ss -ltn | grep -q ':2189 ' && ss -lun | grep -q ':1900 '" \
            || { cat $WORK/miniupnpd.log; fail "miniupnpd did not start"; }
        wait_for 60 _searched || { cat $WORK/miniupnpd.log; fail "miniupnpd does not answer searches"; }
    fi

    local tools=$OVRIN_SRC/tests/integration/tools
    in_ns $INET /usr/bin/python3 $tools/echo_ip.py --bind $INET_IP --port 8080 &
    track_pid $!
    in_ns $INET /usr/bin/python3 $tools/echo_ip.py --bind $INET_IP --port 8081 --answer 81.1.1.1 &
    track_pid $!
    wait_for 60 in_ns $INET sh -c "ss -ltn | grep -q ':8081 '" || fail "echo services did not start"

    PORTS=$WORK/UPNP_conf.yaml
    CONFIG=$WORK/config.yaml
    world_config http://$INET_IP:8080
}

# world_config ECHO_URL — the server's config.yaml, with all three echo services at ECHO_URL.
world_config() {
    { printf 'data_dir: %s\nupnp_conf: %s\n' "$WORK/data" "$PORTS"; world_yaml "$1" s$TAG; } > $CONFIG
}

# world_yaml ECHO_URL IFACE — the network: and upnp: sections of config.yaml for a
# server of this LAN on interface IFACE, with all three echo services at ECHO_URL.
world_yaml() {
    cat <<YAML
upnp:
  discovery_wait: 1
  interface: $2
network:
  probe_host: $INET_IP
  probe_port: 8080
  upnp_wan_timeout: 1
  echo_timeout: 10
  ip_echo_services: [$1, $1, $1]
YAML
}

# The test's own look at the router goes straight to its description, with no
# search whose answer could come late.
ROOT_URL=http://192.168.77.1:2189/rootDesc.xml

# The mappings miniupnpd holds, as "PROTO EXT->CLIENT:PORT 'desc' LEASE" lines.
# A listing the router did not answer (a busy machine) is asked again, for half a minute:
# an empty answer must never pass for "no mappings".
router_mappings() {
    local out end=$((SECONDS + 30))
    until out=$(in_ns $SRV upnpc -u $ROOT_URL -l 2>/dev/null); [[ $out == *"exPort->inAddr:inPort"* ]]; do
        [ $SECONDS -lt $end ] || break
        sleep 0.3
    done
    tr -s ' ' <<<"$out" | sed -n 's/^ *[0-9]\+ \(TCP\|UDP\) /\1 /p'
}

# lan2_maps EXT INT PROTO — the other LAN machine maps EXT to its port INT, until
# the router shows it.
lan2_maps() { wait_for 60 _lan2_map "$@" || fail "lan2 could not map $3 $1: $(router_mappings)"; }
_lan2_map() {
    in_ns $LAN2 upnpc -u $ROOT_URL -e other -a 192.168.77.20 "$2" "$1" "$3" >/dev/null 2>&1
    case $'\n'"$(router_mappings)" in *$'\n'"$3 $1->192.168.77.20:$2 "*) ;; *) return 1;; esac
}

# upnp_once CONFIG ERRFILE — one `upnp --once` cycle of the server; sets OUT and
# RC. A cycle that found no router at all (its search answered too late on a
# busy machine) is run again, for a minute: every router here does answer.
upnp_once() {
    local end=$((SECONDS + 60))
    while :; do
        RC=0
        OUT=$(OVRIN_CONFIG=$1 in_ns $SRV $BIN/upnp --once 2>"$2") || RC=$?
        case $OUT in *'"router": false'*) ;; *) return 0;; esac
        [ $SECONDS -lt $end ] || return 0
        sleep 0.5
    done
}

world_test() { # world_test NS GTEST_FILTER [ENV=VALUE...]
    local ns=$1 filter=$2; shift 2
    in_ns $ns env OVRIN_WORLD_CONFIG=$CONFIG "$@" $OVRIN_BUILD/tests/unit_tandrel_upnp --gtest_filter="$filter" --gtest_brief=1
}

# A WireGuard server (ws$TAG, 10.77.0.1, port 51820) on the server and a client
# (wc$TAG, 10.77.0.2) on the "internet" side whose endpoint is the router's WAN
# address: traffic reaches the server only through a mapping of 51820/UDP.
wireguard_through_mapping() {
    umask 077
    wg genkey > $WORK/s.key; wg pubkey < $WORK/s.key > $WORK/s.pub
    wg genkey > $WORK/c.key; wg pubkey < $WORK/c.key > $WORK/c.pub
    in_ns $SRV wireguard-go -f ws$TAG >$WORK/wgs.log 2>&1 & track_pid $!
    in_ns $INET wireguard-go -f wc$TAG >$WORK/wgc.log 2>&1 & track_pid $!
    wait_for 60 test -S /run/wireguard/ws$TAG.sock || fail "server wireguard-go"
    wait_for 60 test -S /run/wireguard/wc$TAG.sock || fail "client wireguard-go"
    on_exit "rm -f /run/wireguard/ws$TAG.sock /run/wireguard/wc$TAG.sock"
    in_ns $SRV wg set ws$TAG listen-port 51820 private-key $WORK/s.key peer "$(cat $WORK/c.pub)" allowed-ips 10.77.0.2/32
    in_ns $INET wg set wc$TAG private-key $WORK/c.key peer "$(cat $WORK/s.pub)" allowed-ips 10.77.0.1/32 \
        endpoint $WAN_IP:51820 persistent-keepalive 1
    ip -n $SRV addr add 10.77.0.1/24 dev ws$TAG; ip -n $SRV link set ws$TAG up
    ip -n $INET addr add 10.77.0.2/24 dev wc$TAG; ip -n $INET link set wc$TAG up
}

# handshake_seen — the client has completed a handshake with the server.
handshake_seen() {
    local t
    t=$(in_ns $INET wg show wc$TAG latest-handshakes | awk '{print $2}')
    [ -n "$t" ] && [ "$t" -gt 0 ]
}
