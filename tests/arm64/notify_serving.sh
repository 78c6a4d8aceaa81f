#!/usr/bin/env bash
# The arm64 notify, run under qemu-aarch64-static with the arm64 root as its
# library prefix, serves for real against the development backend in a network
# namespace: both channels over TLS, an "add" from the backend writes the
# client and its peer, and a client raised from the uploaded file in another
# namespace (wireguard-go) completes a handshake and pings through the tunnel.
# Run by scripts/arm64.sh, which gives the arm64 build (OVRIN_ARM64_BUILD) and
# root (OVRIN_ARM64_ROOT).
: "${OVRIN_ARM64_BUILD:?the arm64 build folder}" "${OVRIN_ARM64_ROOT:?the arm64 root}"
OVRIN_BUILD=$OVRIN_ARM64_BUILD
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/notify_lib.sh"

QEMU=$OVRIN_ARM64_ROOT/usr/bin/qemu-aarch64-static
machine=$(readelf -h "$OVRIN_ARM64_BUILD/bin/notify" | sed -n 's/^ *Machine: *//p')
expect_eq "$machine" AArch64 "the machine notify is built for"
# The programs the shared helpers start, each through the emulator (exec, so
# the process id stays the program's).
BIN=$WORK/emulated
mkdir -p "$BIN"
printf '#!/bin/sh\nexec %q -L %q %q "$@"\n' "$QEMU" "$OVRIN_ARM64_ROOT" "$OVRIN_ARM64_BUILD/bin/notify" >"$BIN/notify"
chmod +x "$BIN/notify"
expect_eq "$("$BIN/notify" --version)" 3.0.3 "emulated notify --version"

notify_setup
CLI=acli$TAG
WGC=awc$TAG
netns_add "$CLI"
veth "$SRV" vs$TAG 10.77.0.1/24 "$CLI" vc$TAG 10.77.0.2/24

notify_start
wait_for 60 sh -c "readlink /proc/$NOTIFY_PID/exe | grep -q qemu-aarch64-static" \
    || fail "notify is not running under the emulator: $(readlink /proc/$NOTIFY_PID/exe)"
devbackend_wait status 1 120 || { notify_log; fail "no status message"; }
devbackend_wait open 1 120 "&channel=commands" || { notify_log; fail "command channel not open"; }
case $DEVBACKEND_URL in https://*) ;; *) fail "the backend is not TLS: $DEVBACKEND_URL" ;; esac
pass "emulated arm64 notify: both channels connected over TLS"

devbackend_ctl POST /control/command '{"mode": "add", "name": "phone", "days_expiration": 30, "wait": 120}' >/dev/null
devbackend_wait posts 1 120 "&view=add-user-notify/" || { notify_log; fail "no add-user-notify post"; }
jq -e '.phone' "$DATA/clients/clients.json" >/dev/null || fail "phone not in clients.json: $(cat "$DATA/clients/clients.json")"
expect_eq "$(in_ns "$SRV" wg show "$WGS" peers | wc -l)" 1 "peers after add"
pass "add: the client written and its peer in the running tunnel"

devbackend_ctl POST /control/command '{"mode": "url", "name": "phone", "vpn_name": "home", "wait": 120}' >/dev/null
devbackend_wait posts 1 120 "&view=get-ovpn-file-notify/" || { notify_log; fail "no upload"; }
devbackend_ctl GET /control/client-conf/phone >"$WORK/$WGC.conf"
client_connects "$CLI" "$WORK/$WGC.conf"
pass "the uploaded configuration handshakes and pings through the tunnel"
