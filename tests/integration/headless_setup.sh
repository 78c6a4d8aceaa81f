#!/usr/bin/env bash
# A fresh headless machine (a namespace, a temp data folder, a config.yaml that
# points everything there) linked with `ovrin setup` against the development
# backend over TLS: the account's server runs nowhere yet, so the machine is
# registered, gets its own WireGuard server, its credentials and port file, and
# the account's clients. The password comes from standard input.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tools/devbackend.sh"

ns="ose$TAG"
netns_add "$ns"
export DEVBACKEND_NETNS=$ns
devbackend_start >/dev/null
devbackend_ctl POST /control/account '{"clients": ["phone", "laptop"], "vpn_name": "Casa"}' >/dev/null

iface="ose$TAG"
data=$WORK/ovrin
conf=$WORK/wireguard/$iface.conf
port=${DEVBACKEND_HOST##*:}
cat >"$WORK/config.yaml" <<YAML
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
network:
  probe_host: 127.0.0.1
  probe_port: $port
  ip_echo_services: []
relay:
  enabled: false
YAML

set +e
out=$(printf 'demo-password\r\n' | in_ns "$ns" "$BIN/ovrin" setup --config "$WORK/config.yaml" \
    -e demo@ovrin.test --password-stdin --yes 2>"$WORK/err.log")
rc=$?
set -e
[ "$rc" = 0 ] || { echo "$out"; cat "$WORK/err.log"; fail "ovrin setup exit status $rc"; }

expect_contains "$out" "Signed in as demo@ovrin.test."
expect_contains "$out" "WireGuard server created in $conf (network 10.8.0.0/24, port 51820/udp)."
expect_contains "$out" "Server 'Casa' is not running on any machine yet."
case "$out" in *"[y/N]"*) fail "--yes asked a question: $out";; esac
expect_contains "$out" "Agent credentials saved to $data/agent.yaml"
expect_contains "$out" "UPnP ports saved to $data/UPNP_conf.yaml"
expect_contains "$out" "Checking whether your connection accepts incoming connections..."
expect_contains "$out" "Your connection accepts incoming connections: no relay needed."
expect_contains "$out" "Done. Start the server, and make it start at boot too:
  sudo ovrin enable"
pass "setup prints its lines and exits 0"

expect_eq "$(stat -c %a "$conf")" 600 "mode of the server .conf"
expect_eq "$(cat "$data/servidor-wireguard-de-ovrin")" "$conf" "marker of the server we created"
expect_eq "$(stat -c %a "$data/agent.yaml")" 600 "mode of agent.yaml"
keys=$(grep -o '^[a-z_]*:' "$data/agent.yaml" | tr -d ':' | tr '\n' ' ')
expect_eq "$keys" "device_token email ws_token vpn_name vpn_port relay_endpoint " "agent.yaml keys in order"
[ -s "$data/UPNP_conf.yaml" ] || fail "no port file"
expect_contains "$(cat "$data/UPNP_conf.yaml")" "51820"
pass "server .conf, agent.yaml and port file written"

acct=$(devbackend_ctl GET /control/account)
dev_id=$(cat "$data/device_id")
/usr/bin/python3 - "$acct" "$dev_id" "$data/agent.yaml" "$conf" <<'PY' || fail "registration does not match"
import json, sys, subprocess
acct, dev_id, creds_path, conf = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
dev = acct["device"]
assert dev["device_id"] == dev_id, dev
creds = dict(l.split(": ", 1) for l in open(creds_path).read().splitlines() if ": " in l)
assert creds["device_token"].strip("'\"") == dev["device_token"], (creds, dev)
priv = [l.split("=", 1)[1].strip() for l in open(conf) if l.startswith("PrivateKey")][0]
pub = subprocess.run(["wg", "pubkey"], input=priv + "\n", capture_output=True, text=True).stdout.strip()
assert dev["server_public_key"] == pub, (dev["server_public_key"], pub)
PY
for c in phone laptop; do
    grep -q "$c" "$conf" || fail "client $c not in the server .conf"
done
pass "registered with the new server's key; the account's clients rebuilt"

# A second run on the linked machine: state ready, nothing registered again.
devbackend_ctl POST /control/reset '{}' >/dev/null
out=$(printf 'demo-password\n' | in_ns "$ns" "$BIN/ovrin-setup" --config "$WORK/config.yaml" \
    -e demo@ovrin.test --password-stdin --no-relay 2>>"$WORK/err.log")
expect_contains "$out" "WireGuard server: using the existing one in $conf."
case "$out" in *"not running on any machine"*|*"[y/N]"*) fail "a ready machine was asked to register: $out";; esac
n=$(devbackend_ctl GET '/control/requests?path=/api/ovrin/device/register/' | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
expect_eq "$n" 0 "register calls on a ready machine"
pass "a second run on the linked machine registers nothing"

# The backend from the command line: without the test CA the certificate check
# fails as a network error; --no-verify-ssl lets the same run through.
grep -v -e '^backend:' -e '^  url:' -e '^  ca_file:' "$WORK/config.yaml" >"$WORK/bare.yaml"
set +e
printf 'demo-password\n' | in_ns "$ns" "$BIN/ovrin-setup" --config "$WORK/bare.yaml" --backend-url "$DEVBACKEND_URL" \
    -e demo@ovrin.test --password-stdin --no-relay >/dev/null 2>"$WORK/tls.err"
rc=$?
set -e
expect_eq "$rc" 1 "exit status with an unknown CA"
expect_contains "$(cat "$WORK/tls.err")" "Network ERROR: "
out=$(printf 'demo-password\n' | in_ns "$ns" "$BIN/ovrin-setup" --config "$WORK/bare.yaml" \
    --backend-url "$DEVBACKEND_URL" --no-verify-ssl -e demo@ovrin.test --password-stdin --no-relay 2>>"$WORK/err.log")
expect_contains "$out" "Signed in as demo@ovrin.test."
pass "--backend-url and --no-verify-ssl reach the client"
