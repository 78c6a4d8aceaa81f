#!/usr/bin/env bash
# The whole life of a headless machine behind a home router: `ovrin setup` links
# a fresh machine to the development backend, the tunnel comes up, the agents run
# as their units would, `ovrin status` reports it serving with its clients, a
# client added from the service shows up there and `ovrin qr` shows it as a QR
# code that scans back to its configuration, and `ovrin unlink` stops it,
# releases the router mapping, unregisters it and leaves no credentials or keys.
# systemd is the test stand-in; the router is a real miniupnpd.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/upnp_world.bash"
source "$OVRIN_SRC/tools/devbackend.sh"

upnp_world 11.0.0.2/24 11.0.0.1/24 no
export DEVBACKEND_NETNS=$SRV
devbackend_start >/dev/null
devbackend_ctl POST /control/account '{"clients": ["phone"], "vpn_name": "Casa"}' >/dev/null

iface="ovf$TAG"
data=$WORK/ovrin
conf=$WORK/wireguard/$iface.conf
cat >"$CONFIG" <<YAML
data_dir: $data
upnp_conf: $data/UPNP_conf.yaml
backend:
  url: $DEVBACKEND_URL
  ca_file: $DEVBACKEND_CA
wireguard:
  backend: native
  interface: $iface
  server_conf: $conf
  configs_dir: $data/clients
  endpoint_host: $WAN_IP
notify:
  status_interval: 1
  reconnect_delay: 0.3
network:
  probe_host: $INET_IP
  probe_port: 8080
  ip_echo_services: [http://$INET_IP:8080, http://$INET_IP:8080, http://$INET_IP:8080]
  upnp_wan_timeout: 1
  echo_timeout: 10
upnp:
  discovery_wait: 1
  interface: s$TAG
relay:
  enabled: false
system:
  root: $WORK/root
YAML
world_yaml "http://$INET_IP:8080" s$TAG >>"$CONFIG"

# systemd: the stand-in, plus a wrapper that ends the agents when their units are
# stopped, as systemd would.
export OVRIN_STUB_DIR=$WORK/stubs OVRIN_STUB_ROOT=$WORK/root
mkdir -p "$OVRIN_STUB_ROOT/run/systemd/system" "$WORK/bin"
cat >"$WORK/bin/systemctl" <<SH
#!/usr/bin/env bash
case " \$* " in
    *" stop "*|*" disable "*--now*) for p in \$(cat "$WORK/unit.pids" 2>/dev/null); do kill \$p 2>/dev/null; done ;;
esac
exec "$OVRIN_SRC/tests/stubs/systemctl" "\$@"
SH
chmod +x "$WORK/bin/systemctl"
export PATH="$WORK/bin:$OVRIN_SRC/tests/stubs:$PATH"

ovrin() { in_ns "$SRV" env OVRIN_CONFIG="$CONFIG" LC_ALL=C.UTF-8 "$BIN/ovrin" "$@"; }

out=$(printf 'demo-password\n' | ovrin setup -e demo@ovrin.test --password-stdin --yes 2>"$WORK/setup.err") \
    || { echo "$out"; cat "$WORK/setup.err"; fail "ovrin setup"; }
expect_contains "$out" "WireGuard server created in $conf (network 10.8.0.0/24, port 51820/udp)."
expect_contains "$out" "Agent credentials saved to $data/agent.yaml"
expect_contains "$out" "UPnP ports saved to $data/UPNP_conf.yaml"
expect_eq "$(stat -c %a "$conf")" 600 "mode of the server .conf"
expect_eq "$(stat -c %a "$data/agent.yaml")" 600 "mode of agent.yaml"
[ "$(devbackend_ctl GET /control/account | jq -r .device.device_id)" = "$(cat "$data/device_id")" ] \
    || fail "machine not registered: $(devbackend_ctl GET /control/account)"
pass "setup registers the machine and writes its server, credentials and port file"

# The units: the tunnel, then the two agents with nothing but the settings.
on_exit "ip netns exec $SRV wg-quick down $conf"
in_ns "$SRV" wg-quick up "$conf" >"$WORK/up.log" 2>&1 || { cat "$WORK/up.log"; fail "wg-quick up"; }
for cmd in notify upnp; do
    ip netns exec "$SRV" env OVRIN_CONFIG="$CONFIG" "$BIN/$cmd" >>"$WORK/$cmd.log" 2>&1 &
    track_pid $!
    echo $! >>"$WORK/unit.pids"
    systemctl enable --now "ovrin-$cmd" 2>/dev/null
done
devbackend_wait open 1 60 "&channel=commands" || { cat "$WORK/notify.log"; fail "command channel not open"; }
wait_for 60 jq -e '.status_connected and .commands_connected' "$data/estado.json" \
    || { cat "$WORK/notify.log"; fail "agent status file: $(cat "$data/estado.json" 2>&1)"; }
wait_for 60 jq -e '.opened | length > 0' "$data/upnp_estado.json" \
    || { cat "$WORK/upnp.log"; fail "no port opened: $(cat "$data/upnp_estado.json" 2>&1)"; }
expect_contains "$(router_mappings)" "UDP 51820->192.168.77.10:51820" "router mappings"

out=$(ovrin status --quick | cat) || fail "ovrin status exit status $?: $out"
expect_contains "$out" "  Server         running"
expect_contains "$out" "  Ovrin          connected (status and commands)"
expect_contains "$out" "  Port           UDP 51820  ·  open on the router"
expect_contains "$out" "  Clients        0 of 1 connected"
expect_contains "$out" "      phone  disconnected"
pass "serving: status shows the server running, linked, its router port and its client"

devbackend_ctl POST /control/command '{"mode": "add", "name": "laptop", "wait": 60}' >/dev/null
devbackend_wait posts 1 60 "&view=add-user-notify/" || { cat "$WORK/notify.log"; fail "no add-user-notify post"; }
out=$(ovrin status --quick | cat) || fail "ovrin status after add: $out"
expect_contains "$out" "  Clients        0 of 2 connected"
expect_contains "$out" "      laptop  disconnected"
pass "a client added from the service shows up in status"

# Its configuration as a QR code, for the phone's WireGuard app: the image holds
# the file byte for byte and only its owner may read it.
out=$(ovrin qr laptop --png "$WORK/laptop.png") || fail "ovrin qr --png: $out"
expect_eq "$(stat -c %a "$WORK/laptop.png")" 600 "mode of the QR image"
zbarimg --quiet --raw --nodbus -Sdisable -Sqrcode.enable -Sbinary "$WORK/laptop.png" >"$WORK/laptop.scanned" \
    || fail "no QR code in the image"
cmp -s "$WORK/laptop.scanned" "$data/clients/laptop.conf" || fail "the QR code is not laptop.conf"
out=$(ovrin qr laptop | cat) || fail "ovrin qr: $out"
expect_contains "$out" "Client 'laptop': scan it with the WireGuard app"
grep -q PrivateKey <<<"$out" && fail "the configuration printed as text"
out=$(ovrin qr tablet 2>&1) && fail "ovrin qr of a name that is no client: $out"
expect_contains "$out" "There is no client named 'tablet' on this server."
pass "ovrin qr shows a client's configuration as a QR code that scans back to its file"

out=$(printf 'demo-password\n' | ovrin unlink --yes --password-stdin 2>"$WORK/unlink.err") \
    || { echo "$out"; cat "$WORK/unlink.err"; fail "ovrin unlink"; }
expect_contains "$out" "Server stopped and removed from boot."
expect_contains "$out" "Router port released (VPN UDP/51820)."
expect_contains "$out" "Machine unlinked from Ovrin."
expect_contains "$out" "Deleted the credentials and 2 client(s) from this machine."
case "$out$(cat "$WORK/unlink.err")" in *WARNING*) fail "unlink warned: $out $(cat "$WORK/unlink.err")";; esac
expect_contains "$(cat "$OVRIN_STUB_DIR/calls.log")" "$(printf 'systemctl\tdisable\t--now\tovrin-upnp\tovrin-notify')"
for pid in $(cat "$WORK/unit.pids"); do
    wait_for 60 sh -c "! kill -0 $pid" || fail "agent still running after its unit was stopped: $(ps -o args= -p "$pid")"
done
case "$(router_mappings)" in *"UDP 51820->"*) fail "51820 still mapped: $(router_mappings)";; esac
expect_eq "$(devbackend_ctl GET /control/account | jq -r '.device // empty')" "" "device at the backend"
for f in agent.yaml relay.key relay.key.owner wg-relay.conf estado.json; do
    [ ! -e "$data/$f" ] || fail "$f left behind"
done
left=$(find "$data/clients" -type f ! -name clients.json)
[ -z "$left" ] || fail "client files left: $left"
expect_eq "$(jq -c . "$data/clients/clients.json")" "{}" "client registry"
grep -q '^\[Peer\]' "$conf" && fail "client keys left in the server: $(grep -A3 Peer "$conf")"
pass "unlink stops, releases the router port, unregisters and leaves no credentials or keys"

status=0
out=$(ovrin status --quick | cat) || status=$?
expect_eq "$status" 1 "exit status of status on the unlinked machine"
expect_contains "$out" "  Account        not linked"
pass "the machine reads as not linked afterwards"
