#!/usr/bin/env bash
# Runs bench_upnp inside the router test world (root needed):
#   OVRIN_BUILD=build OVRIN_SRC=. bash bench/upnp_world.sh
export OVRIN_BUILD=$(cd "${OVRIN_BUILD:-build}" && pwd) OVRIN_SRC=$(cd "${OVRIN_SRC:-.}" && pwd)
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/upnp_world.bash"
upnp_world 11.0.0.2/24 11.0.0.1/24 yes
cat > $PORTS <<YAML
- Name: VPN
  Protocol: UDP
  ExternalPort: 51820
  Active: true
  Description: Vpn server
  NewLeaseDuration: 130
- Name: SSH
  ExternalPort: 2222
  InternalPort: 22
  Active: false
YAML
in_ns $SRV env OVRIN_WORLD_CONFIG=$CONFIG OVRIN_WORLD_ROOT_URL=http://192.168.77.1:2189/rootDesc.xml \
    $OVRIN_BUILD/bench/bench_upnp
