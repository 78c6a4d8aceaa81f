# The agents' sandbox in the modes that need more of the system than direct
# serving, inside the booted root of the package test (sourced by it; uses its
# ct, serving, handshake_since, exposure_at_most, the client $CLI/$WGC and the
# internet namespace $INET):
#   relay_round   the running notify follows a relay order by itself: its own
#                 wg-quick raises wg-relay to a relay host on the internet side,
#                 the server drops to the relay MTU, the client's handshake and
#                 traffic come through the relay with forwarding on; restarting
#                 notify keeps the server's tunnel and brings the relay back; an
#                 order back to direct ends it, and the package test goes on as
#                 before.
#   pivpn_round   on a board whose WireGuard belongs to PiVPN (the tests' PiVPN
#                 stand-in over a real wg-quick@wg0, its user's home folder
#                 closed to others): setup writes the notify unit's drop-in, and
#                 an add and a delete from the backend go through PiVPN under
#                 that sandbox; the client handshakes, forwarding is on; purge
#                 takes the drop-in away. Run on a machine without the packages.
source "$OVRIN_SRC/tests/integration/tools/relay_world.sh"

RELAY_ADDR=11.0.3.10

# command_posted VIEW JSON — sends a command to notify and waits for its
# form post (one more than before) to VIEW.
command_posted() {
    local n
    n=$(devbackend_ctl GET "/control/posts?view=$1" | jq length)
    devbackend_ctl POST /control/command "$2" >/dev/null
    devbackend_wait posts $((n + 1)) 60 "&view=$1"
}

# Whether the relay tunnel's wireguard-go runs inside notify's unit.
relay_in_notify_unit() {
    ct sh -c 'for p in /proc/[0-9]*; do
        case "$(tr "\0" " " <"$p/cmdline" 2>/dev/null)" in
            "wireguard-go wg-relay"*) grep -q "/ovrin-notify.service$" "$p/cgroup" && exit 0 ;;
        esac
    done
    exit 1'
}

relay_round() {
    local rel=rel-$TAG rif=wr$TAG record key tun_ip cport server_pub since
    netns_add "$rel"
    veth "$INET" ir$TAG 11.0.3.1/24 "$rel" ri$TAG $RELAY_ADDR/24
    in_ns "$rel" ip route add default via 11.0.3.1
    in_ns "$rel" sysctl -qw net.ipv4.ip_forward=1
    relay_host_up "$rel" "$rif" $RELAY_ADDR
    record=$(devbackend_ctl GET /control/relay | jq -c .record)
    tun_ip=$(jq -r .tunnel_ip <<<"$record")
    cport=$(jq -r .client_endpoint <<<"$record")
    cport=${cport##*:}

    # Forwarding off: only the server's own start may turn it on again.
    ct sysctl -qw net.ipv4.ip_forward=0
    devbackend_ctl POST /control/command "{\"mode\": \"relay\", \"action\": \"enable\", \"relay\": $record, \"wait\": 10}" >/dev/null
    relayed() { ct wg show wg-relay >/dev/null 2>&1 && ct ip link show wg0 | grep -q 'mtu 1340'; }
    wait_for 60 relayed || fail "no relay tunnel: $(ct journalctl -u ovrin-notify -n 40 --no-pager)"
    grep -qx 'MTU = 1340  # ovrin-relay' "$CT_ROOT/etc/wireguard/wg0.conf" \
        || fail "marked MTU line missing: $(cat "$CT_ROOT/etc/wireguard/wg0.conf")"
    # Read from the processes' own cgroup files: `systemctl status` may fail to
    # list a unit's processes on this host's mixed cgroup hierarchies.
    wait_for 30 relay_in_notify_unit \
        || fail "wg-relay not raised by notify: $(ct systemctl status --no-pager ovrin-notify 2>&1)"

    # The relay learns the server's tunnel key and forwards the client port down the tunnel.
    key=$(ct wg show wg-relay public-key)
    in_ns "$rel" wg set "$rif" peer "$key" allowed-ips "$tun_ip/32"
    in_ns "$rel" iptables -t nat -A PREROUTING -i ri$TAG -p udp --dport "$cport" -j DNAT --to-destination "$tun_ip:51820"
    in_ns "$rel" iptables -t nat -A POSTROUTING -o "$rif" -p udp -d "$tun_ip" --dport 51820 -j SNAT --to-source 10.99.0.1
    server_pub=$(ct wg show wg0 public-key)
    since=$(($(date +%s) - 1))
    in_ns "$CLI" wg set "$WGC" peer "$server_pub" endpoint "$RELAY_ADDR:$cport"
    wait_for 60 handshake_since "$since" || fail "no handshake through the relay: $(ct wg show wg0; in_ns "$rel" wg show "$rif")"
    ct wg show wg0 endpoints | grep -q $'\t10\.99\.0\.1:' || fail "the client did not come through the relay: $(ct wg show wg0 endpoints)"
    expect_eq "$(ct cat /proc/sys/net/ipv4/ip_forward)" 1 "forwarding in relay mode"
    # The router's LAN address is reachable only through the server's forwarding.
    wait_for 30 in_ns "$CLI" ping -c 1 -W 1 192.168.77.1 >/dev/null || fail "no forwarding through the server"
    pass_at "notify follows a relay order under its sandbox: wg-relay up, MTU 1340, the client through the relay, forwarding on"

    # notify restarted: the server's tunnel stays, the relay tunnel comes back by notify alone.
    ct systemctl restart ovrin-notify || fail "systemctl restart ovrin-notify"
    expect_eq "$(ct systemctl is-active wg-quick@wg0)" active "wg-quick@wg0 after restarting notify"
    ct wg show wg0 >/dev/null 2>&1 || fail "the server's tunnel went down with notify"
    wait_for 60 relayed || fail "relay tunnel not back after restarting notify: $(ct journalctl -u ovrin-notify -n 30 --no-pager)"
    wait_for 60 in_ns "$CLI" ping -c 1 -W 1 10.8.0.1 >/dev/null || fail "the client lost the server through the relay"
    wait_for 60 serving || fail "not serving after restarting notify in relay mode"
    pass_at "restarting notify keeps the server's tunnel; notify raises the relay tunnel again by itself"

    devbackend_ctl POST /control/command '{"mode": "relay", "action": "disable", "wait": 10}' >/dev/null
    direct() { ! ct wg show wg-relay >/dev/null 2>&1 && ! ct ip link show wg0 | grep -q 'mtu 1340'; }
    wait_for 60 direct || fail "still relayed: $(ct journalctl -u ovrin-notify -n 30 --no-pager)"
    since=$(($(date +%s) - 1))
    in_ns "$CLI" wg set "$WGC" peer "$server_pub" endpoint "$WAN_IP:51820"
    wait_for 60 handshake_since "$since" || fail "no direct handshake after the relay: $(ct wg show wg0)"
    expect_eq "$(ct cat /proc/sys/net/ipv4/ip_forward)" 1 "forwarding back in direct mode"
    pass_at "an order back to direct takes the relay tunnel down and restores the server's MTU"
}

pivpn_round() {
    local user=orangepi home=/home/orangepi cli2=cp-$TAG wgp=wgp$TAG key out since dropin
    dropin=$CT_ROOT/etc/systemd/system/ovrin-notify.service.d/pivpn.conf
    out=$(ct_apt apt-get install -y --no-install-recommends "/pkg/$HEADLESS" 2>&1) || { echo "$out"; fail "apt install for PiVPN"; }

    # The board: PiVPN's user, its home closed to others, PiVPN's server started by its own unit.
    ct useradd -m -s /bin/sh "$user" || fail "useradd $user"
    ct install -d -m 750 -o "$user" -g "$user" "$home"
    ct install -d -m 755 -o "$user" -g "$user" "$home/configs"
    install -D -m 755 "$OVRIN_SRC/tests/integration/tools/pivpn/pivpn" "$CT_ROOT/usr/local/lib/pivpn/pivpn"
    cat >"$CT_ROOT/usr/local/bin/pivpn" <<SH
#!/bin/sh
export PIVPN_HOME=$home PIVPN_CONFIGS=$home/configs PIVPN_IFACE=wg0 PIVPN_SERVER_CONF=/etc/wireguard/wg0.conf PIVPN_ENDPOINT=$WAN_IP
exec /usr/local/lib/pivpn/pivpn "\$@"
SH
    chmod 755 "$CT_ROOT/usr/local/bin/pivpn"
    key=$(wg genkey)
    mkdir -p "$CT_ROOT/etc/wireguard"
    cat >"$CT_ROOT/etc/wireguard/wg0.conf" <<CONF
[Interface]
PrivateKey = $key
Address = 10.8.0.1/24
ListenPort = 51820
PostUp = sysctl -q -w net.ipv4.ip_forward=1; iptables -t nat -A POSTROUTING -s 10.8.0.0/24 ! -d 10.8.0.0/24 -j MASQUERADE
PostDown = iptables -t nat -D POSTROUTING -s 10.8.0.0/24 ! -d 10.8.0.0/24 -j MASQUERADE
CONF
    chmod 600 "$CT_ROOT/etc/wireguard/wg0.conf"
    ct sysctl -qw net.ipv4.ip_forward=0
    ct systemctl enable --now wg-quick@wg0 >/dev/null 2>&1 || fail "PiVPN's wg-quick@wg0: $(ct journalctl -u wg-quick@wg0 -n 20 --no-pager)"

    mkdir -p "$CT_ROOT/etc/ovrin"
    {
        printf 'backend:\n  url: %s\nnotify:\n  status_interval: 2\nrelay:\n  enabled: false\n' "$DEVBACKEND_URL"
        world_yaml "http://$INET_IP:8080" "$LAN"
    } >"$CT_ROOT/etc/ovrin/config.yaml"
    devbackend_ctl POST /control/account '{"clients": []}' >/dev/null
    out=$(printf 'demo-password\n' | ct ovrin setup -e demo@ovrin.test --password-stdin --yes 2>&1) \
        || { echo "$out"; fail "ovrin setup with PiVPN"; }
    expect_contains "$out" "PiVPN's folder $home allowed in its sandbox" "setup with PiVPN"
    expect_contains "$(cat "$dropin")" "BindPaths=-$home" "the drop-in"
    out=$(ct ovrin enable 2>&1) || { echo "$out"; fail "ovrin enable with PiVPN"; }
    expect_contains "$(ct systemctl show -p DropInPaths --value ovrin-notify)" pivpn.conf "notify's drop-ins"
    wait_for 60 serving || fail "not serving with PiVPN: $(ct journalctl -u ovrin-notify -n 40 --no-pager)"
    expect_eq "$(ct cat /proc/sys/net/ipv4/ip_forward)" 1 "forwarding with PiVPN"
    exposure_at_most ovrin-notify.service 3.0  # the drop-in adds two rights and one home folder: 2.7
    exposure_at_most ovrin-upnp.service 2.5
    pass_at "setup on a PiVPN board adds the notify unit's drop-in ($(tail -2 "$WORK/exposure" | tr '\n' ' ')); serving, forwarding on"

    # An add from the backend: PiVPN run by notify under its sandbox.
    command_posted add-user-notify/ '{"mode": "add", "name": "tablet", "days_expiration": 30, "wait": 20}' || fail "no add through PiVPN: $(ct journalctl -u ovrin-notify -n 40 --no-pager)"
    expect_eq "$(ct stat -c %U "$home/configs/tablet.conf")" "$user" "owner of PiVPN's client file"
    expect_eq "$(ct cat "$home/name")" tablet "hand-over name file"
    expect_contains "$(ct cat "$home/calls.log")" "wg add" "PiVPN's calls"
    command_posted get-ovpn-file-notify/ '{"mode": "url", "name": "tablet", "vpn_name": "Casa", "wait": 10}' || fail "PiVPN's client file not uploaded: $(ct journalctl -u ovrin-notify -n 30 --no-pager)"
    netns_add "$cli2"
    veth "$INET" iq$TAG 11.0.4.1/24 "$cli2" qi$TAG 11.0.4.2/24
    in_ns "$cli2" ip route add default via 11.0.4.1
    devbackend_ctl GET /control/client-conf/tablet >"$WORK/$wgp.conf"
    chmod 600 "$WORK/$wgp.conf"
    cmp -s "$WORK/$wgp.conf" "$CT_ROOT$home/configs/tablet.conf" || fail "uploaded file differs from PiVPN's"
    in_ns "$cli2" wg-quick up "$WORK/$wgp.conf" >"$WORK/wgp-up.log" 2>&1 || { cat "$WORK/wgp-up.log"; fail "wg-quick up for PiVPN's client"; }
    on_exit "ip netns exec $cli2 wg-quick down $WORK/$wgp.conf"
    wait_for 60 in_ns "$cli2" ping -c 1 -W 1 10.8.0.1 || fail "PiVPN's client does not reach the server: $(ct wg show wg0)"
    # The router's LAN address, reachable only through the server's forwarding.
    in_ns "$cli2" wg set "$wgp" peer "$(ct wg show wg0 public-key)" allowed-ips 10.8.0.0/24,192.168.77.0/24
    in_ns "$cli2" ip route add 192.168.77.0/24 dev "$wgp"
    wait_for 30 in_ns "$cli2" ping -c 1 -W 1 192.168.77.1 || fail "no forwarding through the PiVPN server"
    pass_at "an add from the backend runs PiVPN under the sandbox; its client handshakes and is forwarded"

    command_posted remove-user-notify/ '{"mode": "delete", "name": "tablet", "wait": 10}' || fail "no delete through PiVPN: $(ct journalctl -u ovrin-notify -n 30 --no-pager)"
    [ ! -e "$CT_ROOT$home/configs/tablet.conf" ] || fail "PiVPN's client file left"
    expect_eq "$(ct wg show wg0 peers | wc -l)" 0 "peers after the delete"
    pass_at "a delete from the backend removes the client through PiVPN"

    out=$(ct_apt env OVRIN_PASSWORD=demo-password apt-get purge -y ovrin 2>&1) || { echo "$out"; fail "apt purge on the PiVPN board"; }
    [ ! -e "$(dirname "$dropin")" ] || fail "the drop-in stayed: $(ls -la "$(dirname "$dropin")")"
    expect_eq "$(ct systemctl is-active ovrin-notify)" inactive "notify after the purge"
    pass_at "purge takes the notify unit's drop-in away"
}
