# The notify command's own rules: --version, where the credentials come from
# (options, environment, agent.yaml) and the exit status when they or the
# channel token are missing; a token built here from the shared key is accepted
# by the development backend.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/notify_lib.sh"

notify_setup
unset OVRIN_TOKEN OVRIN_EMAIL

# run_notify OUT [args...] — notify in the server namespace, to its end; prints the status.
run_notify() {
    local out=$1 rc=0
    shift
    ip netns exec "$SRV" "$BIN/notify" --config "$CONF" "$@" >"$out" 2>&1 || rc=$?
    echo "$rc"
}

expect_eq "$(run_notify "$WORK/v.out" --version)" 0 "status after --version"
expect_eq "$(cat "$WORK/v.out")" 3.0.3 "version"
pass "--version prints 3.0.3 and ends with 0"

expect_eq "$(run_notify "$WORK/none.out")" 2 "status without credentials"
expect_eq "$(cat "$WORK/none.out")" \
    "Agent credentials missing: use -t/-e, OVRIN_TOKEN/OVRIN_EMAIL or run 'ovrin setup' first. Help: notify -h" \
    "message without credentials"
expect_eq "$(OVRIN_TOKEN=$DEVICE_TOKEN run_notify "$WORK/half.out")" 2 "status with the token alone"
pass "no credentials: the message and status 2"

# Both credentials given, no ready token, no shared-key file: the channels cannot be prepared.
expect_eq "$(run_notify "$WORK/nokey.out" -t "$DEVICE_TOKEN" -e "$EMAIL")" 1 "status without a channel token"
expect_contains "$(cat "$WORK/nokey.out")" "No existe la clave compartida en " "missing-key message"
# A credentials file is not read when options and environment give both.
printf 'device_token: %s\nemail: %s\nws_token: %s\n' "$DEVICE_TOKEN" "$EMAIL" "$WS_TOKEN" >"$DATA/agent.yaml"
chmod 600 "$DATA/agent.yaml"
expect_eq "$(OVRIN_EMAIL=$EMAIL run_notify "$WORK/env.out" -t "$DEVICE_TOKEN")" 1 "status with -t and OVRIN_EMAIL"
expect_contains "$(cat "$WORK/env.out")" "No existe la clave compartida en " "missing-key message"
pass "credentials without a channel token or shared key: the key error and status 1"

# -t alone and agent.yaml: token, e-mail and ready channel token all come from the file.
ip netns exec "$SRV" "$BIN/notify" --config "$CONF" -t not-the-device-token >>"$WORK/notify.log" 2>&1 &
NOTIFY_PID=$!
track_pid "$NOTIFY_PID"
devbackend_wait status 1 60 || { notify_log; fail "no status message with the file's credentials"; }
devbackend_wait open 1 60 "&channel=commands" || { notify_log; fail "command channel not open"; }
devbackend_ctl POST /control/command '{"mode": "port", "vpn_active": true, "wait": 60}' >/dev/null
devbackend_wait posts 1 60 "&view=on-function-notify/" || { notify_log; fail "no port post"; }
expect_eq "$(posts on-function-notify/ | jq -r '.[0].fields[0][1]')" "$DEVICE_TOKEN" "posted device token"
# Log lines: date, time, level, message.
grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} INFO \[status\] connected to ' \
    "$WORK/notify.log" || { notify_log; fail "log line format"; }
kill -INT "$NOTIFY_PID"
rc=0; wait "$NOTIFY_PID" || rc=$?
expect_eq "$rc" 0 "exit status after an interrupt"
pass "-t alone with agent.yaml: the file's credentials serve; lines carry date, time and level"

# Environment credentials and the backend's shared key: the channel token is built here.
rm -f "$DATA/agent.yaml"
devbackend_ctl POST /control/reset '{}' >/dev/null
OVRIN_TOKEN=$DEVICE_TOKEN OVRIN_EMAIL=$EMAIL ip netns exec "$SRV" "$BIN/notify" --config "$CONF" \
    --key-file "$DEVBACKEND_KEY_FILE" >>"$WORK/notify-key.log" 2>&1 &
NOTIFY_PID=$!
track_pid "$NOTIFY_PID"
devbackend_wait status 1 60 || { cat "$WORK/notify-key.log"; fail "no status message with a local token"; }
token=$(devbackend_ctl GET '/control/connections?channel=status' | jq -r '.[-1].query.token')
[ "$token" != "$WS_TOKEN" ] || fail "the ready token was used"
plain=$(devbackend_ctl POST /control/decrypt "{\"token\": \"$token\"}" | jq -r .plain)
expect_eq "$(jq -r .device_token <<<"$plain")" "$DEVICE_TOKEN" "device token in the local channel token"
kill -INT "$NOTIFY_PID"
wait "$NOTIFY_PID" || true
pass "OVRIN_TOKEN/OVRIN_EMAIL and --key-file: the locally built token is accepted"

# A ready token holding '+', '/', '=' and a blank reaches the backend intact.
devbackend_ctl POST /control/ws-token "{\"token\": \"tok+/=x y\", \"email\": \"$EMAIL\"}" >/dev/null
devbackend_ctl POST /control/reset '{}' >/dev/null
ip netns exec "$SRV" "$BIN/notify" --config "$CONF" -t "$DEVICE_TOKEN" -e "$EMAIL" --ws-token 'tok+/=x y' \
    >>"$WORK/notify-literal.log" 2>&1 &
NOTIFY_PID=$!
track_pid "$NOTIFY_PID"
devbackend_wait status 1 60 || { cat "$WORK/notify-literal.log"; fail "no status message with the literal token"; }
expect_eq "$(devbackend_ctl GET '/control/connections?channel=status' | jq -r '.[-1].query.token')" 'tok+/=x y' \
    "token as the backend read it"
kill -INT "$NOTIFY_PID"
wait "$NOTIFY_PID" || true
pass "a ready token with '+', '/', '=' and a blank arrives intact"
