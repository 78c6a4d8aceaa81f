#!/usr/bin/env bash
# Quitting while the opening still rebuilds the clients: the real window flow
# (tests/drivers/desktop_driver on a private display with a tray host, the
# Linux server manager running wg-quick and wireguard-go, the agent inside the
# program) signs in to an account of many clients whose configurations the
# development backend takes slowly, so the rebuild would last minutes. The
# tray's Quit must end the process long before that, with every client made
# so far whole (server peer, file and registry agree, no temporary copy
# left); the next start keeps their keys and makes the rest.
# Root's single-instance socket has a fixed place: a private one.
source "$OVRIN_SRC/tests/integration/tools/private_tmp.sh"
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tools/devbackend.sh"
command -v wireguard-go >/dev/null || { echo "SKIP: wireguard-go not installed"; exit 77; }
umask 077
CLIENTS=60

NS=dq$TAG IFACE=wgq$TAG
netns_add "$NS"
no_dns "$NS"
answer_probe "$NS"
export DEVBACKEND_NETNS=$NS
devbackend_start >/dev/null
email=demo@ovrin.test
names=$(for i in $(seq 1 $CLIENTS); do printf '"c%03d",' "$i"; done)
devbackend_ctl POST /control/account \
  "{\"email\": \"$email\", \"clients\": [${names%,}], \"plan\": {\"name\": \"free\", \"relay\": false}}" >/dev/null
DATA=$WORK/data
mkdir -p "$DATA" "$WORK/tmp"
ID=quit-$TAG
echo "$ID" >"$DATA/device_id"
devbackend_ctl POST /control/link "{\"device_id\": \"$ID\"}" >/dev/null
# Each configuration upload is answered two seconds late: the whole rebuild
# would take two minutes.
slow_uploads() {
    devbackend_ctl POST /control/next '{"path": "/get-ovpn-file-notify/", "delay": 2, "times": 100000}' >/dev/null
}
slow_uploads
printf '[backend]\nbase_url = %s\nca_file = %s\ntimeout = 10\n[agent]\ndata_dir = %s\n[wireguard]\ninterface_name = %s\nendpoint_host = 10.0.0.1\n' \
  "$DEVBACKEND_URL" "$DEVBACKEND_CA" "$DATA" "$IFACE" >"$WORK/config.ini"
tools_without "$WORK/bin" systemctl
on_exit "ip netns exec $NS wg-quick down $DATA/$IFACE.conf"
desktop_world

program() {
    drv_start ip netns exec "$NS" env PATH="$WORK/bin" TMPDIR="$WORK/tmp" \
        "$OVRIN_BUILD/tests/drivers/desktop_driver" "$WORK/config.ini" "$OVRIN_SRC/assets"
    local end=$((SECONDS + 60)) window=""
    # Signed in afresh, or (the second time) with the session the first run kept.
    until drv_ask state; window=$(jq -r .window <<<"$ANSWER"); [ "$window" = login ] || [ "$window" = main ]; do
        [ $SECONDS -ge $end ] && fail "no sign-in or main window: $window, $(tail -5 "$WORK/driver.log")"
        sleep 0.2
    done
    [ "$window" = login ] && drv_ask "login $email demo-password"
    return 0
}
D() { ip netns exec "$NS" "$OVRIN_BUILD/tests/drivers/wg_driver" --conf "$DATA/$IFACE.conf" --clients "$DATA/clients" \
        --iface "$IFACE" "$@"; }
uploads() { devbackend_ctl GET "/control/posts?view=get-ovpn-file-notify/" | jq length; }
public_keys() { for n in $(D list); do echo "$n $(grep '^PrivateKey' "$DATA/clients/$n.conf" | cut -d= -f2- | tr -d ' ' | wg pubkey)"; done; }

program
devbackend_wait posts 3 120 "&view=get-ovpn-file-notify/" || fail "the rebuild never uploaded a configuration"
drv_ask "click quit"
wait_for 60 sh -c "! kill -0 $DRV_PROC 2>/dev/null" || fail "still running a minute after Quit, $(uploads) of $CLIENTS uploaded"
status=0
wait "$DRV_PROC" || status=$?
expect_eq "$status" 0 "exit status after Quit"
made=$(D list | wc -l)
[ "$made" -lt $CLIENTS ] || fail "the rebuild ran to its end before the process did"
D check "$WORK/tmp" || fail "the files after Quit"
for n in $(D list); do expect_eq "$(D pair "$n")" true "client $n pairs with its peer"; done
expect_eq "$(grep -c '^\[Peer\]' "$DATA/$IFACE.conf")" "$made" "peers in the server file"
left=$(find "$DATA" "$WORK/tmp" -name '*.tmp*' | wc -l)
expect_eq "$left" 0 "temporary copies left"
public_keys >"$WORK/keys.before"
pass "Quit ended the process during the rebuild with $made of $CLIENTS clients whole"

devbackend_ctl DELETE /control/next >/dev/null
program
all_made() { [ "$(D list | wc -l)" -eq $CLIENTS ]; }
all_peers() { [ "$(ip netns exec "$NS" wg show "$IFACE" peers 2>/dev/null | wc -l)" -eq $CLIENTS ]; }
wait_for 120 all_made || fail "the next start made $(D list | wc -l) of $CLIENTS clients"
wait_for 60 all_peers || fail "peers in the running tunnel"
public_keys >"$WORK/keys.after"
kept=$(comm -12 <(sort "$WORK/keys.before") <(sort "$WORK/keys.after") | wc -l)
expect_eq "$kept" "$made" "clients of the first run that kept their keys"
drv_ask "click quit"
wait_for 60 sh -c "! kill -0 $DRV_PROC 2>/dev/null" || fail "second Quit"
pass "the next start kept the $made clients' keys and made the other $((CLIENTS - made))"
