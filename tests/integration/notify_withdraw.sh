# The backend unlinks this machine from elsewhere: both channels are closed with
# 4003 and refused from then on; notify withdraws once, retires the machine
# (credentials and clients deleted) and ends with status 0.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/notify_lib.sh"

notify_setup
cat >"$DATA/agent.yaml" <<YAML
device_token: $DEVICE_TOKEN
email: $EMAIL
ws_token: $WS_TOKEN
YAML
chmod 600 "$DATA/agent.yaml"
# Credentials from agent.yaml alone.
ip netns exec "$SRV" "$BIN/notify" --config "$CONF" >>"$WORK/notify.log" 2>&1 &
NOTIFY_PID=$!
track_pid "$NOTIFY_PID"
devbackend_wait open 2 60 || { notify_log; fail "channels not open"; }
devbackend_ctl POST /control/command '{"mode": "add", "name": "tablet", "wait": 60}' >/dev/null
devbackend_wait posts 1 60 "&view=add-user-notify/" || { notify_log; fail "client not created"; }
[ -f "$DATA/clients/tablet.conf" ] || fail "no client file"
pass "serving with the credentials of agent.yaml"

devbackend_ctl POST /control/unlink "{\"email\": \"$EMAIL\"}" >/dev/null
rc=0
for _ in $(seq 600); do kill -0 "$NOTIFY_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$NOTIFY_PID" 2>/dev/null && { notify_log; fail "notify still runs after the unlink"; }
wait "$NOTIFY_PID" || rc=$?
expect_eq "$rc" 0 "exit status after retirement"
expect_eq "$(grep -c 'This machine no longer serves the account: withdrawing.' "$WORK/notify.log")" 1 "withdrawals"
grep -q "no longer the account's server (2/2)" "$WORK/notify.log" || { notify_log; fail "second refusal not counted"; }
grep -q "Machine retired: credentials and 1 client(s) deleted" "$WORK/notify.log" || { notify_log; fail "not retired"; }
[ ! -e "$DATA/agent.yaml" ] || fail "agent.yaml still there"
[ ! -e "$DATA/clients/tablet.conf" ] || fail "client file still there"
expect_eq "$(in_ns "$SRV" wg show "$WGS" peers | wc -l)" 0 "peers after retirement"
pass "two 4003 closes: withdrawn once, retired, credentials and clients gone, exit 0"
