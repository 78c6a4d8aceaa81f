# The world of the desktop benches (root), sourced first by each: a /tmp of
# its own (root's single-instance socket has a fixed place there), a private X
# display with a tray host, and a network namespace $NS holding the
# development backend (over TLS) and the answer to the agent's connectivity
# probe, with an account $email / $password of $CLIENTS clients whose server
# is this machine: device $ID, data in $DATA, WireGuard interface $IFACE.
# $WORK/bin holds every tool but systemctl, so the server manager runs
# wg-quick itself. `bench_config FILE` writes the program's config.ini; `link`
# makes this machine the account's server again (after a sign-out).
# The namespace has no route out: the public-address lookups and the UPnP
# search fail at once, and nothing leaves this machine.
export OVRIN_BUILD=$(cd "${OVRIN_BUILD:-build}" && pwd) OVRIN_SRC=$(cd "${OVRIN_SRC:-.}" && pwd)
source "$OVRIN_SRC/tests/integration/tools/private_tmp.sh"
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tools/devbackend.sh"
CLIENTS=250

desktop_world
NS=bd$TAG
IFACE=wgb$TAG  # interface names are shared by every namespace: one of our own
netns_add "$NS"
answer_probe "$NS"
export DEVBACKEND_NETNS=$NS
devbackend_start >/dev/null
email=demo@ovrin.test
password=demo-password
DATA=$WORK/data
mkdir -p "$DATA"
tools_without "$WORK/bin" systemctl
names=$(for i in $(seq 1 $CLIENTS); do printf '"client%03d",' "$i"; done)
devbackend_ctl POST /control/account \
  "{\"email\": \"$email\", \"clients\": [${names%,}], \"plan\": {\"name\": \"free\", \"relay\": false}}" >/dev/null
ID=bench-desktop-$TAG
echo "$ID" >"$DATA/device_id"
link() { devbackend_ctl POST /control/link "{\"device_id\": \"$ID\"}" >/dev/null; }
link
on_exit "ip netns exec $NS wg-quick down $DATA/$IFACE.conf"
bench_config() {
  printf '[backend]\nbase_url = %s\nca_file = %s\ntimeout = 10\n[agent]\ndata_dir = %s\n[wireguard]\ninterface_name = %s\n' \
    "$DEVBACKEND_URL" "$DEVBACKEND_CA" "$DATA" "$IFACE" >"$1"
}
