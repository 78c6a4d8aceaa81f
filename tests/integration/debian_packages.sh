#!/usr/bin/env bash
# debian_packages.sh [SUITE]: the Debian packages of a Debian suite (bookworm,
# the default: Debian 12; trixie: Debian 13), built in a root of that suite, in a
# booted root of the same suite with real systemd, behind a home
# router (miniupnpd) with the development backend and a VPN client on the
# "internet" side:
#   - apt installs the headless package with its dependencies (and no Qt);
#     ovrin setup links the machine, ovrin enable runs the tunnel and both agents
#     under systemd, a client ordered by the backend connects from outside;
#   - after a reboot everything serves again by itself, and the journal holds
#     the agent's lines;
#   - a newer build installs over it keeping the link and the clients and
#     restarting the agents; removal unlinks at the backend, releases the router
#     port and turns the units off; purge leaves no file of ours;
#   - the desktop package's background agent serves from its unit.
# Skipped (status 77) only when this machine cannot boot the container.
CT_SUITE=${1:-bookworm}
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/upnp_world.bash"
source "$OVRIN_SRC/tests/integration/tools/container.bash"
source "$OVRIN_SRC/tests/integration/tools/sandbox_modes.bash"
source "$OVRIN_SRC/tools/devbackend.sh"

export LC_ALL=C  # one collation for sort and comm
pass_at() { pass "$1 (at $SECONDS s)"; }  # a long test: where the time goes
skip() { echo "SKIP: this machine cannot boot a systemd container: $*"; exit 77; }
why=$(container_unbootable) || true
[ -z "$why" ] || skip "$why"

# Both builds of the packages (the second one is the upgrade), made while the
# root is prepared: from this machine's build when it runs the same suite,
# otherwise in a root of the suite.
mkdir -p "$WORK/pkg/new"
if [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = "$CT_SUITE" ]; then
    (OVRIN_BUILD_DIR=$OVRIN_BUILD OVRIN_PACKAGE_DIR=$WORK/pkg bash "$OVRIN_SRC/scripts/package.sh" >"$WORK/package1.log" 2>&1 &&
        OVRIN_BUILD_DIR=$OVRIN_BUILD OVRIN_PACKAGE_DIR=$WORK/pkg/new OVRIN_PACKAGE_RELEASE=2 \
            bash "$OVRIN_SRC/scripts/package.sh" >"$WORK/package2.log" 2>&1) &
else
    bash "$OVRIN_SRC/scripts/package_in_root.sh" "$CT_SUITE" "$WORK/pkg" "2:$WORK/pkg/new" >"$WORK/package1.log" 2>&1 &
fi
packaging=$!
track_pid $packaging
container_root || { tail -20 "$WORK/mmdebstrap.log"; skip "mmdebstrap could not build the root"; }
wait $packaging || { cat "$WORK"/package*.log; fail "scripts/package.sh"; }
VERSION=3.0.3~deb$CT_RELEASE
HEADLESS=ovrin_${VERSION}_amd64.deb DESKTOP=ovrin-server_${VERSION}_amd64.deb
for deb in "$HEADLESS" "$DESKTOP" "new/ovrin_$VERSION-2_amd64.deb" "ovrin-dbgsym_${VERSION}_amd64.deb"; do
    [ -f "$WORK/pkg/$deb" ] || fail "$deb not built: $(ls -R "$WORK/pkg")"
done
lint=$(lintian --fail-on error "$WORK/pkg"/*.deb 2>&1) || fail "lintian: $lint"
pass_at "packages built ($(cd "$WORK/pkg" && du -h -- *.deb | awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1}')); lintian finds no error"

container_fetch "/pkg/$HEADLESS" "/pkg/$DESKTOP" wireguard-go >"$WORK/fetch.log" 2>&1 \
    || { tail -20 "$WORK/fetch.log"; fail "fetching the packages' dependencies"; }

# The network: the container is a server of the home LAN (its own systemd-networkd
# sets 192.168.77.30); the backend, the address echo and the VPN client are on the
# "internet" side of the router.
upnp_world 11.0.0.2/24 11.0.0.1/24 no
LAN=c$TAG
plug_lan() {  # a new cable to the router's LAN bridge at each boot
    ip -n "$RTR" link del rc$TAG 2>/dev/null
    ip link add "$LAN" type veth peer name rc$TAG netns "$RTR" && ip -n "$RTR" link set rc$TAG master br$TAG up
}
container_network "$LAN" 192.168.77.30/24 192.168.77.1 plug_lan || fail "network of the container"
export DEVBACKEND_NETNS=$INET
devbackend_start --host "$INET_IP" --san "$INET_IP" >/dev/null
devbackend_ctl POST /control/account '{"vpn_name": "Casa"}' >/dev/null
install -D -m 644 "$DEVBACKEND_CA" "$CT_ROOT/usr/local/share/ca-certificates/devbackend-ca.crt"

container_boot || { tail -30 "$WORK/console.log"; skip "the container did not boot"; }
ct update-ca-certificates >/dev/null 2>&1 || fail "update-ca-certificates"
pass_at "Debian $CT_RELEASE booted with systemd running"

# Every file of the clean machine, to compare with after the purge.
snapshot() {
    (cd "$CT_ROOT" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
        -o -path ./var/cache/apt/archives \) -prune -o -print | sort)
}
snapshot >"$WORK/files.before"

out=$(ct_apt apt-get install -y --no-install-recommends "/pkg/$HEADLESS" wireguard-go 2>&1) \
    || { echo "$out"; fail "apt install of the headless package"; }
expect_eq "$(ct dpkg-query -W -f='${Version}' ovrin)" "$VERSION" "installed version"
expect_eq "$(ct ovrin --version)" 3.0.3 "ovrin --version"
case $CT_SUITE in  # the libraries of the suite, as dpkg-shlibdeps found them
    bookworm) libs="libssl3 libminiupnpc17 libfmt9 libyaml-cpp0.7" ;;
    trixie) libs="libssl3t64 libminiupnpc18 libfmt10 libyaml-cpp0.8" ;;
esac
for dep in wireguard-tools iptables $libs; do
    ct dpkg-query -W -f='${Status}' "$dep" | grep -q 'install ok installed' || fail "$dep not pulled in"
done
qt=$(ct dpkg-query -W -f='${Package}\n' | grep -i qt || true)
[ -z "$qt" ] || fail "the headless package pulled in Qt: $qt"
for unit in ovrin-upnp ovrin-notify; do
    expect_eq "$(ct systemctl is-enabled "$unit" 2>&1)" disabled "$unit after install"
done
pass_at "apt installs the headless package with its dependencies and no Qt; units known, not started"

mkdir -p "$CT_ROOT/etc/ovrin"
cat >"$CT_ROOT/etc/ovrin/config.yaml" <<YAML
backend:
  url: $DEVBACKEND_URL
wireguard:
  endpoint_host: $WAN_IP
notify:
  status_interval: 2
relay:
  enabled: false
YAML
world_yaml "http://$INET_IP:8080" "$LAN" >>"$CT_ROOT/etc/ovrin/config.yaml"
out=$(printf 'demo-password\n' | ct ovrin setup -e demo@ovrin.test --password-stdin --yes 2>&1) \
    || { echo "$out"; fail "ovrin setup"; }
expect_contains "$out" "WireGuard server created in /etc/wireguard/wg0.conf (network 10.8.0.0/24, port 51820/udp)."
device_id=$(cat "$CT_ROOT/etc/ovrin/device_id")
expect_eq "$(devbackend_ctl GET /control/account | jq -r .device.device_id)" "$device_id" "device at the backend"
units_log() { ct journalctl -u wg-quick@wg0 -u ovrin-upnp -u ovrin-notify -n 60 --no-pager 2>&1; }
out=$(ct ovrin enable 2>&1) || { echo "$out"; units_log; fail "ovrin enable"; }
expect_contains "$out" "The server will start at boot, and it is running now."

serving() {  # the three units active, both channels up, the router port open
    local unit
    for unit in wg-quick@wg0 ovrin-upnp ovrin-notify; do
        [ "$(ct systemctl is-active "$unit")" = active ] || return 1
    done
    jq -e '.status_connected and .commands_connected' "$CT_ROOT/etc/ovrin/estado.json" >/dev/null || return 1
    jq -e '.opened | length > 0' "$CT_ROOT/etc/ovrin/upnp_estado.json" >/dev/null
}
wait_for 60 serving || fail "not serving: $(ct systemctl status --no-pager wg-quick@wg0 ovrin-upnp ovrin-notify 2>&1 | tail -40)"
expect_contains "$(router_mappings)" "UDP 51820->192.168.77.30:51820" "router mappings"
status=$(ct ovrin status --quick) || fail "ovrin status exit status $?: $status"
expect_contains "$status" "  Server         running"
expect_contains "$status" "  Ovrin          connected (status and commands)"
expect_contains "$status" "start at boot: yes"
pass_at "setup links the machine; enable runs tunnel, upnp and notify under systemd; status shows serving"

# The agents run sandboxed: systemd's own rating of each unit, at most 2.5.
exposure_at_most() {  # UNIT LIMIT
    local out level
    out=$(ct systemd-analyze security --no-pager "$1" 2>&1)
    level=$(echo "$out" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    [ -n "$level" ] || fail "no exposure level for $1: $(echo "$out" | tail -5)"
    echo "$1 exposure $level" >>"$WORK/exposure"
    awk -v l="$level" -v m="$2" 'BEGIN {exit !(l <= m)}' || fail "$1 exposure $level > $2: $(echo "$out" | grep -v '^  ✓' | head -40)"
}
exposure_at_most ovrin-notify.service 2.5
exposure_at_most ovrin-upnp.service 2.5
expect_eq "$(ct cat /proc/sys/net/ipv4/ip_forward)" 1 "forwarding on"
pass_at "notify and upnp sandboxed ($(tr '\n' ' ' <"$WORK/exposure")); forwarding on"

# A client ordered by the backend, brought up on the internet side.
devbackend_ctl POST /control/command '{"mode": "add", "name": "phone", "wait": 20}' >/dev/null
devbackend_wait posts 1 30 "&view=add-user-notify/" || fail "no add-user-notify post: $(ct journalctl -u ovrin-notify -n 30 --no-pager)"
devbackend_ctl POST /control/command '{"mode": "url", "name": "phone", "vpn_name": "Casa", "wait": 10}' >/dev/null
devbackend_wait posts 1 30 "&view=get-ovpn-file-notify/" || fail "no configuration uploaded"
CLI=cli-$TAG WGC=wgc$TAG
netns_add "$CLI"
veth "$INET" ic$TAG 11.0.1.1/24 "$CLI" ci$TAG 11.0.1.2/24
in_ns "$CLI" ip route add default via 11.0.1.1
in_ns "$INET" sysctl -qw net.ipv4.ip_forward=1
devbackend_ctl GET /control/client-conf/phone >"$WORK/$WGC.conf"
chmod 600 "$WORK/$WGC.conf"
expect_contains "$(cat "$WORK/$WGC.conf")" "Endpoint = $WAN_IP:51820" "client endpoint"
mkdir -p "$WORK/bin"
printf '#!/bin/sh\ncat >/dev/null\nexit 0\n' >"$WORK/bin/resolvconf"  # the client's DNS line
chmod +x "$WORK/bin/resolvconf"
in_ns "$CLI" env PATH="$WORK/bin:$PATH" wg-quick up "$WORK/$WGC.conf" >"$WORK/wgc-up.log" 2>&1 \
    || { cat "$WORK/wgc-up.log"; fail "wg-quick up for the client"; }
on_exit "ip netns exec $CLI env PATH=$WORK/bin:$PATH wg-quick down $WORK/$WGC.conf"

handshake_since() {  # both ends saw a handshake at or after $1 (seconds since the epoch)
    in_ns "$CLI" ping -c 1 -W 1 10.8.0.1 >/dev/null 2>&1 || true
    in_ns "$CLI" wg show "$WGC" latest-handshakes | awk -v t="$1" '{exit !($2 >= t)}' || return 1
    ct wg show wg0 latest-handshakes | awk -v t="$1" '{exit !($2 >= t)}'
}
wait_for 30 handshake_since "$(($(date +%s) - 1))" || fail "no handshake: $(in_ns "$CLI" wg show "$WGC")"
pass_at "a client ordered by the backend connects from outside the container with a handshake"

# The tunnel belongs to its own unit: restarting the agent leaves it serving.
ct systemctl restart ovrin-notify || fail "systemctl restart ovrin-notify"
expect_eq "$(ct systemctl is-active wg-quick@wg0)" active "wg-quick@wg0 after restarting notify"
wait_for 20 in_ns "$CLI" ping -c 1 -W 1 10.8.0.1 || fail "the client lost the server when notify restarted"
wait_for 60 serving || fail "not serving after restarting notify: $(ct journalctl -u ovrin-notify -n 30 --no-pager)"
pass_at "restarting notify keeps the tunnel and the client"
relay_round

# Start at boot, for real.
booted=$(date +%s)
container_reboot || { tail -30 "$WORK/console.log"; fail "reboot"; }
wait_for 60 sh -c "jq -e '.ts >= $booted' '$CT_ROOT/etc/ovrin/estado.json'" || fail "no fresh agent status after the reboot"
wait_for 60 serving || fail "not serving after the reboot: $(ct systemctl status --no-pager wg-quick@wg0 ovrin-upnp ovrin-notify 2>&1 | tail -40)"
wait_for 30 handshake_since "$booted" || fail "no handshake after the reboot: $(ct wg show wg0)"
journal=$(ct journalctl -b -u ovrin-notify -o cat --no-pager)
echo "$journal" | grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} INFO \[status\] connected to ' \
    || fail "no agent lines in the journal: $(echo "$journal" | tail -20)"
expect_eq "$(ct cat /proc/sys/net/ipv4/ip_forward)" 1 "forwarding on after the reboot"
pass_at "after a reboot everything serves again by itself; journalctl -u ovrin-notify holds the agent's lines"

# A newer build over it.
sum() {  # the link, the clients (without their live handshake times) and the server
    sha256sum "$CT_ROOT/etc/ovrin/agent.yaml" "$CT_ROOT/etc/wireguard/wg0.conf" | cut -d' ' -f1
    jq -cS 'map_values(del(.last_handshake))' "$CT_ROOT/etc/ovrin/clients/clients.json"
}
before=$(sum)
pid_before=$(ct systemctl show -p MainPID --value ovrin-notify)
out=$(ct_apt apt-get install -y --no-install-recommends "/pkg/new/ovrin_$VERSION-2_amd64.deb" 2>&1) \
    || { echo "$out"; fail "apt install of the newer build"; }
expect_eq "$(ct dpkg-query -W -f='${Version}' ovrin)" "$VERSION-2" "version after the upgrade"
expect_eq "$(sum)" "$before" "agent.yaml, clients.json and the server after the upgrade"
pid_after=$(ct systemctl show -p MainPID --value ovrin-notify)
[ "$pid_after" != "$pid_before" ] && [ "$pid_after" != 0 ] || fail "notify not restarted by the upgrade ($pid_before, $pid_after)"
upgraded=$(date +%s)
wait_for 60 sh -c "jq -e '.ts >= $upgraded' '$CT_ROOT/etc/ovrin/estado.json'" || fail "no agent status after the upgrade"
wait_for 60 serving || fail "not serving after the upgrade"
expect_eq "$(devbackend_ctl GET /control/account | jq -r .device.device_id)" "$device_id" "device after the upgrade"
# The tunnel itself is not restarted: its session goes on, so no new handshake.
wait_for 20 in_ns "$CLI" ping -c 1 -W 1 10.8.0.1 || fail "the client lost the server after the upgrade"
pass_at "a newer build installs over it, keeps the link and the clients and restarts the agents"

# Removal, with the password so that the backend lets the machine go.
out=$(ct_apt env OVRIN_PASSWORD=demo-password apt-get remove -y ovrin 2>&1) || { echo "$out"; fail "apt remove"; }
expect_contains "$out" "Router port released (VPN UDP/51820)."
expect_contains "$out" "Machine unlinked from Ovrin."
expect_contains "$out" "Ovrin WireGuard server deleted."
expect_eq "$(devbackend_ctl GET /control/account | jq -r '.device // empty')" "" "device at the backend after removal"
case "$(router_mappings)" in *"UDP 51820->"*) fail "51820 still mapped: $(router_mappings)";; esac
for unit in wg-quick@wg0 ovrin-upnp ovrin-notify; do
    expect_eq "$(ct systemctl is-active "$unit")" inactive "$unit after removal"
    ct systemctl is-enabled --quiet "$unit" 2>/dev/null && fail "$unit still starts at boot"
done
[ ! -e "$CT_ROOT/etc/ovrin" ] || fail "data folder left: $(ls -la "$CT_ROOT/etc/ovrin")"
out=$(ct_apt apt-get purge -y ovrin 2>&1) || { echo "$out"; fail "apt purge"; }

# What is new since before the install must belong to the packages that stay
# (the dependencies) or to apt, dpkg and systemd's own records.
ours() {
    snapshot >"$WORK/files.after"
    # Paths of the installed packages and of their alternatives' links, in both
    # spellings of the merged /usr (/sbin/x is /usr/sbin/x).
    ct sh -c 'dpkg-query -W -f="\${Package}\n" | xargs dpkg-query -L
              for n in $(update-alternatives --get-selections | cut -d" " -f1); do update-alternatives --query "$n"; done |
                  sed -n -e "s/^Link: //p" -e "/^Slaves:/,/^\$/s/^ [^ ]* //p"' 2>/dev/null |
        sed -e 's#^#.#' -e 'p' -e 's#^\./\(bin\|sbin\|lib\|lib64\)/#./usr/\1/#' | sort -u >"$WORK/owned"
    # Left by the dependencies' own scripts (netbase writes /etc/hosts, procps
    # its rcS link, fontconfig its font links, shared-mime-info its database)
    # and by apt, dpkg and systemd for themselves.
    comm -13 "$WORK/files.before" "$WORK/files.after" | comm -23 - "$WORK/owned" |
        grep -vE '^\./(var/(lib/(apt|dpkg|systemd|ucf)|cache|log)|etc/(alternatives|ld\.so\.cache|ssl/certs))(/|$)' |
        grep -vE '^\./(etc/(hosts|networks|rc[0-6S]\.d/[^/]*)|var/tmp/systemd-private-[^/]*(/.*)?)$' |
        grep -vE '^\./(usr/share/mime|etc/fonts/conf\.d|usr/local/share/fonts)(/|$)' |
        grep -vE '^\./etc/systemd/system/[^/]+\.wants$' || true
}
left=$(ours)
[ -z "$left" ] || fail "purge left files behind: $left"
pass_at "removal unlinks, releases the router port and stops the units; purge leaves no file of ours"

# The desktop package: its background agent serves from its unit. Its channels
# wait for the connectivity probe (8.8.8.8:53, not a setting of config.ini):
# answered on the internet side, where that address is ours.
answer_probe "$INET"
out=$(ct_apt apt-get install -y --no-install-recommends "/pkg/$DESKTOP" 2>&1) || { echo "$out"; fail "apt install of the desktop package"; }
mkdir -p "$CT_ROOT/etc/ovrin-server"
printf '[backend]\nbase_url = %s\n' "$DEVBACKEND_URL" >"$CT_ROOT/etc/ovrin-server/config.ini"
desktop_id=desktop-$TAG
devbackend_ctl POST /control/link "{\"device_id\": \"$desktop_id\"}" >"$WORK/prov.json"
mkdir -p "$CT_ROOT/etc/ovrin"
echo "$desktop_id" >"$CT_ROOT/etc/ovrin/device_id"
jq -r '"device_token: \(.device_token)\nemail: \(.email)\nws_token: \(.ws_token)\nvpn_name: \(.vpn_name)\nvpn_port: \(.vpn_port)"' \
    "$WORK/prov.json" >"$CT_ROOT/etc/ovrin/agent.yaml"
chmod 600 "$CT_ROOT/etc/ovrin/agent.yaml"
ct systemctl enable --now ovrin-agent.service >/dev/null 2>&1 || fail "systemctl enable --now ovrin-agent"
devbackend_wait open 2 60 \
    || fail "desktop agent channels not open: $(ct journalctl -u ovrin-agent -n 40 --no-pager)"
expect_eq "$(ct systemctl is-active ovrin-agent)" active "ovrin-agent"
ct journalctl -u ovrin-agent -o cat --no-pager | grep -q "Agente de Ovrin Server en marcha (sin interfaz)." \
    || fail "agent start line missing: $(ct journalctl -u ovrin-agent -n 20 --no-pager)"
exposure_at_most ovrin-agent.service 2.5
pass_at "the desktop package's ovrin-server --agent unit serves, sandboxed ($(tail -1 "$WORK/exposure"))"

creds=$(sha256sum <"$CT_ROOT/etc/ovrin/agent.yaml")
pid_before=$(ct systemctl show -p MainPID --value ovrin-agent)
out=$(ct_apt apt-get install -y --no-install-recommends "/pkg/new/ovrin-server_$VERSION-2_amd64.deb" 2>&1) \
    || { echo "$out"; fail "apt install of the newer desktop build"; }
expect_eq "$(ct dpkg-query -W -f='${Version}' ovrin-server)" "$VERSION-2" "desktop version after the upgrade"
expect_eq "$(sha256sum <"$CT_ROOT/etc/ovrin/agent.yaml")" "$creds" "agent.yaml after the upgrade"
pid_after=$(ct systemctl show -p MainPID --value ovrin-agent)
[ "$pid_after" != "$pid_before" ] && [ "$pid_after" != 0 ] || fail "agent not restarted by the upgrade"
connected() { [ "$(ct journalctl -u ovrin-agent -o cat --no-pager | grep -c 'Agente conectado con')" -ge 2 ]; }
wait_for 30 connected || fail "the agent did not serve again after the upgrade"
pass_at "a newer desktop build installs over it and restarts the background agent"

out=$(ct_apt apt-get purge -y ovrin-server 2>&1) || { echo "$out"; fail "apt purge ovrin-server"; }
expect_contains "$out" "Desinstalando Ovrin Server en Linux"
expect_eq "$(ct systemctl is-active ovrin-agent)" inactive "ovrin-agent after removal"
left=$(ours)
[ -z "$left" ] || fail "purging the desktop package left files behind: $left"
pass_at "removing the desktop package runs its uninstall; purge leaves no file of ours"

pivpn_round
