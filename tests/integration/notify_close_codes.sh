# How a channel ended, as notify sees it, on both channels and whatever the
# backend does with the connection after its close frame: it waits for the
# agent's reply, or drops the connection at once (the reply then fails), or the
# connection is lost without any close frame. A 4003 is counted towards
# withdrawal either way; 1000 and a loss are not counted.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tests/integration/tools/notify_lib.sh"

notify_setup
notify_start
devbackend_wait open 2 60 || { notify_log; fail "channels not open"; }
devbackend_wait status 1 60 || { notify_log; fail "no status message"; }

# On failure: what notify logged and what the backend saw of the connections.
show() { notify_log; devbackend_ctl GET /control/connections | jq -c '.[] | del(.query)'; }
lines() { grep -cF -- "$1" "$WORK/notify.log" || true; }
more_lines() { [ "$(lines "$1")" -gt "$2" ]; }
counted="Ovrin says this machine is no longer the account's server (1/2)"
status_count() { devbackend_ctl GET '/control/wait?kind=status&min=0&timeout=0' | jq .count; }
opened_count() { devbackend_ctl GET "/control/wait?kind=opened&min=0&timeout=0&channel=$1" | jq .count; }

# channel  style  code  what notify logs for that channel
while read -r channel style code logged; do
    case_name="$channel/$style/$code"
    line="[$channel] connection closed: $logged"
    before=$(lines "$line")
    refusals=$(lines "$counted")
    opened=$(opened_count "$channel")
    conn=$(devbackend_ctl GET "/control/connections?channel=$channel" | jq '[.[] | select(.open)][0].id')
    [ "$conn" != null ] || fail "$case_name: no open $channel connection"
    devbackend_ctl POST /control/close \
        "{\"channel\": \"$channel\", \"code\": ${code/loss/1000}, \"reason\": \"case $case_name\", \"style\": \"$style\"}" >/dev/null
    wait_for 60 more_lines "$line" "$before" || { show; fail "$case_name: '$line' not logged"; }
    if [ "$code" = 4003 ]; then
        wait_for 60 more_lines "$counted" "$refusals" || { show; fail "$case_name: the 4003 was not counted"; }
    else
        expect_eq "$(lines "$counted")" "$refusals" "$case_name: refusals counted"
    fi
    record=$(devbackend_ctl GET "/control/connections?channel=$channel" | jq -c ".[] | select(.id == $conn)")
    expect_eq "$(echo "$record" | jq -r .close_style)" "$style" "$case_name: closing style"
    if [ "$style" = wait ]; then
        expect_eq "$(echo "$record" | jq -r .reply_code)" "$code" "$case_name: the agent's closing reply"
    fi
    # Back to normal before the next case: the channel open again and two more
    # status messages sent (the second shows that the first reset the count).
    devbackend_wait opened $((opened + 1)) 60 "&channel=$channel" || { show; fail "$case_name: no reconnection"; }
    devbackend_wait status $(($(status_count) + 2)) 60 || { show; fail "$case_name: status messages stopped"; }
    pass "$case_name: $logged"
done <<'CASES'
status wait 4003 received 4003 (case status/wait/4003)
status drop 4003 received 4003 (case status/drop/4003)
commands wait 4003 received 4003 (case commands/wait/4003)
commands drop 4003 received 4003 (case commands/drop/4003)
status wait 1000 received 1000 (case status/wait/1000)
status drop 1000 received 1000 (case status/drop/1000)
commands wait 1000 received 1000 (case commands/wait/1000)
commands drop 1000 received 1000 (case commands/drop/1000)
status abort loss no close frame received or sent
commands abort loss no close frame received or sent
CASES

grep -q "withdrawing" "$WORK/notify.log" && { notify_log; fail "withdrawn although no two 4003 came in a row"; }
kill -0 "$NOTIFY_PID" || fail "notify ended"
pass "no withdrawal from single 4003 closes with status messages between them"
