# The notify agent against the development backend: commands pushed on the
# command channel change the running WireGuard server, get reported through the
# form posts and show up in the next status message; an uploaded client file
# connects from another namespace.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/notify_lib.sh"

notify_setup
CLI=ncli$TAG
WGC=wgc$TAG
netns_add "$CLI"
veth "$SRV" vs$TAG 10.77.0.1/24 "$CLI" vc$TAG 10.77.0.2/24

notify_start
devbackend_wait status 1 60 || { notify_log; fail "no status message"; }
devbackend_wait open 1 60 "&channel=commands" || { notify_log; fail "command channel not open"; }
expect_eq "$(devbackend_ctl GET /control/frames | jq -r '.received[0].text')" \
    '{"type": "text", "content": "agent ready"}' "first frame"
pass "both channels connected, agent ready announced"

# add -> peer in the running tunnel, add-user-notify fields, listed in the next status message
devbackend_ctl POST /control/command '{"mode": "add", "name": "phone", "days_expiration": 30, "comment": "mine",
    "first_name": "Ana", "last_name": null, "wait": 60}' >/dev/null
devbackend_wait posts 1 60 "&view=add-user-notify/" || { notify_log; fail "no add-user-notify post"; }
expect_eq "$(posts add-user-notify/ | jq -c '[.[0].fields[][0]]')" '["token","name","comment","first_name"]' "add fields"
expect_eq "$(posts add-user-notify/ | jq -r '.[0].fields[1][1]')" phone "posted name"
expect_eq "$(posts add-user-notify/ | jq -r '.[0].token_known')" true "posted device token"
expect_eq "$(in_ns "$SRV" wg show "$WGS" peers | wc -l)" 1 "peers after add"
status_until '[.connected_users[] | .Name] | index("phone")' || fail "phone not in the status message: $(last_status)"
pass "add: peer running, add-user-notify posted, listed in the status message"

# url -> uploaded file raised in the client namespace handshakes
devbackend_ctl POST /control/command '{"mode": "url", "name": "phone", "vpn_name": "home", "wait": 60}' >/dev/null
devbackend_wait posts 1 60 "&view=get-ovpn-file-notify/" || { notify_log; fail "no upload"; }
expect_eq "$(posts get-ovpn-file-notify/ | jq -c '[.[0].fields[][0]]')" '["name","vpn_name","token"]' "upload fields"
expect_eq "$(posts get-ovpn-file-notify/ | jq -r '.[0].files[0].filename')" phone.conf "uploaded file name"
devbackend_ctl GET /control/client-conf/phone >"$WORK/$WGC.conf"
client_connects "$CLI" "$WORK/$WGC.conf"
pass "url: the uploaded configuration handshakes and pings through the tunnel"

# delete -> peer gone, remove-user-notify
devbackend_ctl POST /control/command '{"mode": "delete", "name": "phone", "wait": 60}' >/dev/null
devbackend_wait posts 1 60 "&view=remove-user-notify/" || { notify_log; fail "no remove post"; }
expect_eq "$(posts remove-user-notify/ | jq -c '.[0].fields')" "[[\"token\",\"$DEVICE_TOKEN\"],[\"name\",\"phone\"]]" "remove fields"
expect_eq "$(in_ns "$SRV" wg show "$WGS" peers | wc -l)" 0 "peers after delete"
pass "delete: peer gone, remove-user-notify posted"

# port with ssh_active false -> posted, port file updated
devbackend_ctl POST /control/command '{"mode": "port", "ssh_active": false, "wait": 60}' >/dev/null
devbackend_wait posts 1 60 "&view=on-function-notify/" || { notify_log; fail "no port post"; }
expect_eq "$(posts on-function-notify/ | jq -c '[.[0].fields[1], .[0].fields[2]]')" '[["action","OFF"],["port","SSH"]]' "port fields"
wait_for 60 sh -c "grep -A4 'Name: SSH' '$WORK/UPNP_conf.yaml' | grep -q 'Active: false'" \
    || fail "port file not updated: $(cat "$WORK/UPNP_conf.yaml")"
status_until '.ports_status == {"VPN": true, "SSH": false}' || fail "ports_status: $(last_status)"
pass "port: posted, port file and status message updated"

[ -s "$DATA/estado.json" ] || fail "no estado.json"
jq -e '.status_connected and .commands_connected' "$DATA/estado.json" >/dev/null || fail "estado.json: $(cat "$DATA/estado.json")"
pass "estado.json written"
