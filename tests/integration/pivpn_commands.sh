#!/usr/bin/env bash
# The notify agent on a board whose WireGuard belongs to PiVPN: pivpn and sudo
# stand-ins (tools/pivpn) drive a real WireGuard server. With the backend left
# on auto, pivpn on PATH selects the PiVPN backend; an add from the command
# channel creates the client through PiVPN, its uploaded configuration
# handshakes from another namespace, and a delete removes it.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/notify_lib.sh"

export PIVPN_HOME=$WORK/home
export PIVPN_CONFIGS=$PIVPN_HOME/configs
export PIVPN_IFACE=wgs$TAG
export PIVPN_SERVER_CONF=$WORK/wgs$TAG.conf
export PIVPN_ENDPOINT=10.77.0.1
mkdir -p "$PIVPN_CONFIGS"
WG_BACKEND=auto WIREGUARD_EXTRA="  configs_dir: $PIVPN_CONFIGS" notify_setup
CLI=ncli$TAG
WGC=wgc$TAG
netns_add "$CLI"
veth "$SRV" vs$TAG 10.77.0.1/24 "$CLI" vc$TAG 10.77.0.2/24

PATH="$OVRIN_SRC/tests/integration/tools/pivpn:$PATH" notify_start
devbackend_wait open 1 60 "&channel=commands" || { notify_log; fail "command channel not open"; }
pass "notify connected with pivpn on PATH"

devbackend_ctl POST /control/command '{"mode": "add", "name": "phone", "days_expiration": 30, "wait": 10}' >/dev/null
devbackend_wait posts 1 60 "&view=add-user-notify/" || { notify_log; fail "no add-user-notify post"; }
# Status messages list the clients (wg -c) whenever they are due: look at the adds only.
expect_eq "$(grep -v '^wg -c$' "$PIVPN_HOME/calls.log")" "wg add" "PiVPN calls"
expect_eq "$(cat "$PIVPN_HOME/name")" phone "name file"
expect_eq "$(cat "$PIVPN_HOME/added.log")" "phone 30" "what PiVPN read"
expect_eq "$(in_ns "$SRV" wg show "$WGS" peers | wc -l)" 1 "peers after add"
grep -q "client 'phone' created (pivpn)" "$WORK/notify.log" || { notify_log; fail "no pivpn creation line"; }
status_until '.connected_users | type == "string" and contains("phone")' \
    || fail "PiVPN's table not in the status message: $(last_status)"
pass "add: created through PiVPN with its days, posted, PiVPN's table in the status message"

devbackend_ctl POST /control/command '{"mode": "url", "name": "phone", "vpn_name": "board", "wait": 10}' >/dev/null
devbackend_wait posts 1 60 "&view=get-ovpn-file-notify/" || { notify_log; fail "no upload"; }
devbackend_ctl GET /control/client-conf/phone >"$WORK/$WGC.conf"
cmp -s "$WORK/$WGC.conf" "$PIVPN_CONFIGS/phone.conf" || fail "uploaded file differs from PiVPN's"
client_connects "$CLI" "$WORK/$WGC.conf"
pass "url: PiVPN's client file uploaded; it handshakes and pings"

devbackend_ctl POST /control/command '{"mode": "delete", "name": "phone", "wait": 10}' >/dev/null
devbackend_wait posts 1 60 "&view=remove-user-notify/" || { notify_log; fail "no remove post"; }
expect_eq "$(grep -v '^wg -c$' "$PIVPN_HOME/calls.log" | tail -n 1)" "wg -r -y phone" "removal call"
expect_eq "$(in_ns "$SRV" wg show "$WGS" peers | wc -l)" 0 "peers after delete"
[ -e "$PIVPN_CONFIGS/phone.conf" ] && fail "client file left"
pass "delete: removed through PiVPN"

# A name PiVPN does not know: the command fails with what PiVPN said.
devbackend_ctl POST /control/command '{"mode": "delete", "name": "ghost", "wait": 10}' >/dev/null
wait_for 60 grep -q "does not exist" "$WORK/notify.log" || { notify_log; fail "PiVPN's refusal not logged"; }
pass "delete of an unknown client reports PiVPN's refusal"
