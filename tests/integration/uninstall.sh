#!/usr/bin/env bash
# `ovrin-server --desinstalar` on a linked machine, with real peers: the
# development backend (HTTPS) in the server's namespace and a miniupnpd router.
# With a saved session the machine is unlinked at the backend, its router mapping
# released (another machine's kept), the wg-quick@ link and the data folder gone;
# with the backend down the local clean-up happens all the same and the run ends
# with 0. A data folder that does not pass the safety check survives.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/upnp_world.bash"
source "$OVRIN_SRC/tools/devbackend.sh"

upnp_world 11.0.0.2/24 11.0.0.1/24 yes
export DEVBACKEND_NETNS=$SRV
devbackend_start
on_exit devbackend_stop
EMAIL=demo@ovrin.test PASSWORD=demo-password IF=wgu$TAG

app=$WORK/app
mkdir -p "$app" "$WORK/stub" "$WORK/etcwg"
cp "$OVRIN_BUILD/bin/ovrin-server" "$app/ovrin-server"
ln -s "$OVRIN_SRC/assets" "$app/assets"
systemctl_stub "$WORK/stub"

json() { /usr/bin/python3 -c "import json,sys; d=json.load(sys.stdin); $1"; }

# linked DATA: a machine serving the account, as the desktop program leaves it:
# device id, agent credentials, saved session, port file, server .conf and its
# link for wg-quick@, and a mapping of its own on the router.
linked() {
  local data=$1 id
  id=$(cat /proc/sys/kernel/random/uuid | tr -d -)
  mkdir -p "$data"
  chmod 700 "$data"
  printf '%s' "$id" >"$data/device_id"
  devbackend_ctl POST /control/link "{\"device_id\": \"$id\", \"email\": \"$EMAIL\"}" >"$WORK/prov.json"
  local refresh
  refresh=$(in_ns "$SRV" curl -sS --fail-with-body --cacert "$DEVBACKEND_CA" -H 'X-Service: Ovrin' \
      -H 'Content-Type: application/json' --data "{\"username\": \"$EMAIL\", \"password\": \"$PASSWORD\"}" \
      "$DEVBACKEND_URL/api/login/" | json 'print(d["refresh"])')
  printf '{"email": "%s", "refresh": "%s"}' "$EMAIL" "$refresh" >"$data/session.json"
  printf 'device_token: %s\nemail: %s\n' "$(json 'print(d["device_token"])' <"$WORK/prov.json")" "$EMAIL" \
    >"$data/agent.yaml"
  cat >"$data/UPNP_conf.yaml" <<YAML
- Name: VPN
  Protocol: UDP
  ExternalPort: 51820
  InternalPort: 51820
  Active: true
  NewLeaseDuration: 130
- Name: other
  Protocol: UDP
  ExternalPort: 51821
  InternalPort: 51821
  Active: true
  NewLeaseDuration: 130
YAML
  printf '[Interface]\nPrivateKey = %s\nAddress = 10.8.0.1/24\nListenPort = 51820\n' "$(wg genkey)" >"$data/$IF.conf"
  ln -sfn "$data/$IF.conf" "$WORK/etcwg/$IF.conf"
  wait_for 60 _srv_map || fail "could not map 51820 for this machine: $(router_mappings)"
  DEVICE_ID=$id
}

_srv_map() {  # this machine's own mapping, made as another program would
  in_ns "$SRV" upnpc -u $ROOT_URL -e Ovrin -a 192.168.77.10 51820 51820 UDP >/dev/null 2>&1
  case "$(router_mappings)" in *"UDP 51820->192.168.77.10:51820 "*) ;; *) return 1;; esac
}

uninstall() {  # uninstall DATA: sets rc and err
  cat >"$app/config.ini" <<INI
[backend]
base_url = $DEVBACKEND_URL
ca_file = $DEVBACKEND_CA
timeout = 30
[agent]
data_dir = $1
[wireguard]
interface_name = $IF
INI
  set +e
  local systemd=(--systemd)
  [ "${UNINSTALL_SYSTEMD:-1}" = 1 ] || systemd=()
  err=$(private_etc --wireguard "$WORK/etcwg" "${systemd[@]}" ip netns exec "$SRV" \
      env PATH="${UNINSTALL_PATH:-$WORK/stub:$PATH}" OVRIN_STUB_DIR="$WORK/stubstate" OVRIN_STUB_ROOT="$WORK/stubroot" \
      "$app/ovrin-server" --desinstalar 2>&1 >/dev/null)
  rc=$?
  set -e
}

lan2_maps 51821 51821 UDP

# --- with the backend up ---
DATA=$WORK/a/ovrin
linked "$DATA"
expect_contains "$(router_mappings)" "UDP 51820->192.168.77.10:51820" "this machine's mapping before"
uninstall "$DATA"
expect_eq "$rc" 0 "exit status"
expect_contains "$err" "INFO desinstalar: desvincular en Ovrin: equipo desvinculado de Ovrin" "log"
expect_contains "$err" "INFO desinstalar: hecho: quitar el arranque con el sistema" "log"
devbackend_ctl GET "/control/events?kind=unregistered" | json "assert d[-1]['device_id'] == '$DEVICE_ID', d" ||
  fail "the backend saw no unlink of $DEVICE_ID"
mappings=$(router_mappings)
case "$mappings" in *"51820->192.168.77.10"*) fail "this machine's mapping is still on the router: $mappings";; esac
expect_contains "$mappings" "UDP 51821->192.168.77.20:51821" "the other machine's mapping"
expect_contains "$err" "INFO desinstalar: soltar el puerto del router: Ports released on the router: VPN UDP/51820." "released ports line"
[ -e "$DATA" ] && fail "data folder left: $(ls -la "$DATA")"
[ -L "$WORK/etcwg/$IF.conf" ] && fail "the wg-quick@ link is still in /etc/wireguard"
grep -qxP 'systemctl\tdisable\t--now\tovrin-agent.service' "$WORK/stubstate/calls.log" || fail "start at boot not turned off"
pass "with a saved session: unlinked at the backend, mapping released, link and data folder gone"

# --- this machine's own systemctl, but systemd not the init (a container,
# WSL): the running tunnel is stopped with wg-quick ---
REAL_SYSTEMCTL=$(command -v systemctl || true)
if [ -n "$REAL_SYSTEMCTL" ] && [ ! -d /run/systemd/system ]; then
  DATA=$WORK/d/ovrin
  linked "$DATA"
  in_ns "$SRV" wg-quick up "$DATA/$IF.conf" >"$WORK/up.log" 2>&1 || { cat "$WORK/up.log"; fail "server tunnel up"; }
  on_exit "ip netns exec $SRV ip link del $IF 2>/dev/null"
  UNINSTALL_PATH=$PATH UNINSTALL_SYSTEMD=0 uninstall "$DATA"
  expect_eq "$rc" 0 "exit status beside a systemctl without systemd"
  expect_contains "$err" "INFO desinstalar: hecho: parar el servidor" "log"
  in_ns "$SRV" wg show "$IF" >/dev/null 2>&1 && fail "the tunnel still runs after the uninstall: $err"
  pass "systemctl present without systemd running: the uninstall stops the tunnel through wg-quick"
else
  echo "note: no systemctl without systemd here; that case is left to the unit tests"
fi

# --- with the backend down ---
DATA=$WORK/b/OVRIN
linked "$DATA"
devbackend_stop
uninstall "$DATA"
expect_eq "$rc" 0 "exit status with the backend down"
expect_contains "$err" "WARNING desinstalar: desvincular en Ovrin: " "warning of the unlink"
expect_contains "$err" "INFO desinstalar: hecho: borrar la sesion guardada" "later steps"
case "$(router_mappings)" in *"51820->192.168.77.10"*) fail "mapping not released with the backend down";; esac
[ -e "$DATA" ] && fail "data folder left with the backend down"
pass "backend down: the local clean-up happens all the same, exit 0"

# --- a data folder that fails the safety check ---
DATA=$WORK/c/data
mkdir -p "$DATA"
printf 'device_token: x\nemail: %s\n' "$EMAIL" >"$DATA/agent.yaml"
printf 'keep me\n' >"$DATA/notes.txt"
printf '[Interface]\nPrivateKey = %s\nAddress = 10.8.0.1/24\nListenPort = 51820\n' "$(wg genkey)" >"$DATA/$IF.conf"
"$OVRIN_BUILD/tests/drivers/wg_driver" --conf "$DATA/$IF.conf" --clients "$DATA/clients" --iface "$IF" \
  --endpoint 11.0.0.2 add phone >/dev/null 2>&1 || fail "client for the kept folder"
[ -f "$DATA/clients/phone.conf" ] || fail "no client file to remove"
uninstall "$DATA"
expect_eq "$rc" 0 "exit status"
[ -f "$DATA/notes.txt" ] || fail "a folder not named ovrin was deleted"
[ -e "$DATA/agent.yaml" ] && fail "credentials left in the kept folder"
[ -e "$DATA/clients/phone.conf" ] && fail "client file left in the kept folder"
grep -q '^\[Peer\]' "$DATA/$IF.conf" && fail "the client's peer is still in the server .conf"
pass "a data folder not named ovrin keeps what is not the program's; credentials and clients go"
