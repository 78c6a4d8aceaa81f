# The notify agent keeps its channels: ordinary closes reconnect quickly without
# counting as refusals, a backend that hangs on a form post does not stall the
# event loop (status messages go on, pings are answered), a backend that stops
# answering pings is dropped, and a backend restart is followed by both channels
# reconnecting.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/notify_lib.sh"

# The long wait of a withdrawn machine stays long here, so that a quick
# reconnection shows that a close was not taken for a refusal.
ESPERA_RETIRADO=300 PING_INTERVAL=0.5 PING_TIMEOUT=3 notify_setup --ws-ping-interval 0.5
notify_start
devbackend_wait status 1 60 || { notify_log; fail "no status message"; }
devbackend_wait open 2 60 || { notify_log; fail "channels not open"; }

# 1000 on both channels: back after the short delay (0.3 s here), no refusal counted
devbackend_ctl POST /control/close '{"channel": "all", "code": 1000}' >/dev/null
devbackend_wait opened 4 60 || { notify_log; fail "no reconnection after 1000"; }
devbackend_wait open 2 60 || fail "channels not open again"
grep -q "\[status\] connection closed: received 1000" "$WORK/notify.log" || { notify_log; fail "status close not logged"; }
grep -q "\[commands\] connection closed: received 1000" "$WORK/notify.log" || { notify_log; fail "commands close not logged"; }
! grep -q "no longer the account's server" "$WORK/notify.log" || fail "a 1000 close was counted"
pass "1000 close: both channels reconnect at once, nothing counted"

# A post that hangs for 12 s (the agent gives up on one after 15 s): the command waits, the status channel goes on, pings are answered
devbackend_ctl POST /control/next '{"preset": "slow", "path": "/add-user-notify/", "delay": 12}' >/dev/null
status_count() { devbackend_ctl GET '/control/wait?kind=status&min=0&timeout=0' | jq .count; }
# The fewest pings answered by either side on the open connections.
ping_count() { devbackend_ctl GET /control/connections | jq '[.[] | select(.open) | .pongs, .pings_received] | min'; }
post_held() { devbackend_ctl GET '/control/events?kind=forced' | jq -e 'any(.[]; .path == "/add-user-notify/")'; }
devbackend_ctl POST /control/command '{"mode": "add", "name": "slowpoke", "wait": 60}' >/dev/null
wait_for 60 post_held || { notify_log; fail "the post never reached the backend"; }
before=$(status_count)
pings=$(ping_count)
pending() { [ "$(devbackend_ctl GET '/control/posts?view=add-user-notify/' | jq length)" = 0 ]; }
went_on() { pending && [ "$(status_count)" -ge $((before + 2)) ] && [ "$(ping_count)" -ge $((pings + 4)) ]; }
wait_for 9 went_on || { notify_log; fail "status messages or pings stalled during the slow post ($before -> $(status_count), pings $pings -> $(ping_count))"; }
pending || fail "the post was answered before status messages and pings went on"
devbackend_wait posts 1 60 "&view=add-user-notify/" || fail "the slow post never arrived"
pass "slow post: status messages and pings both ways went on while the command waited"

# Pings left unanswered: each channel counts its connection as lost once the
# time-out passes (3 s here, 50 s in service) and reconnects; nothing is counted.
opened=$(devbackend_ctl GET '/control/wait?kind=opened&min=0&timeout=0' | jq .count)
devbackend_ctl POST /control/settings '{"answer_pings": false}' >/dev/null
lost() { [ "$(grep -c "\[$1\] connection closed: .*keepalive ping timeout" "$WORK/notify.log")" -ge 1 ]; }
wait_for 60 lost status || { notify_log; fail "status channel not seen as lost without pongs"; }
wait_for 60 lost commands || { notify_log; fail "command channel not seen as lost without pongs"; }
devbackend_ctl POST /control/settings '{"answer_pings": true}' >/dev/null
devbackend_wait opened $((opened + 2)) 20 || { notify_log; fail "no reconnection after the lost pings"; }
devbackend_wait open 2 60 || { notify_log; fail "channels not open after the lost pings"; }
! grep -q "no longer the account's server" "$WORK/notify.log" || fail "a lost connection was counted"
pass "unanswered pings: both channels drop the dead connection and reconnect"

# Restart the backend on the same port and state: both channels come back
port=${DEVBACKEND_HOST##*:}
state=$DEVBACKEND_DIR
devbackend_stop
DEVBACKEND_NETNS=$SRV devbackend_start --state-dir "$state" --port "$port"
devbackend_wait open 2 60 || { notify_log; fail "channels did not reconnect after the restart"; }
devbackend_wait status 2 60 || { notify_log; fail "status messages did not continue"; }
[ "$(grep -c '\[status\] connection closed' "$WORK/notify.log")" -ge 2 ] || { notify_log; fail "the lost connection was not logged"; }
pass "backend restart: both channels reconnect and status messages continue"

kill -INT "$NOTIFY_PID"
rc=0; wait "$NOTIFY_PID" || rc=$?
expect_eq "$rc" 0 "exit status after an interrupt"
pass "interrupt ends notify with 0"
