#!/usr/bin/env bash
# The development backend itself: the flows the agent relies on, over TLS with its own
# CA, and a restart that keeps the registered device.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tools/devbackend.sh"

dir="$WORK/backend"
devbackend_start --state-dir "$dir"
api() {  # METHOD PATH [JSON] — an authenticated REST call, prints "STATUS BODY"
    curl -sS --cacert "$DEVBACKEND_CA" -H 'X-Service: Ovrin' -H "Authorization: Bearer ${ACCESS:-}" \
        -H 'X-Device-Id: dev1' -X "$1" ${3:+--data "$3"} -w ' %{http_code}' "$DEVBACKEND_URL$2"
}

login=$(curl -sS --cacert "$DEVBACKEND_CA" -H 'X-Service: Ovrin' \
    --data '{"username": "demo@ovrin.test", "password": "demo-password"}' "$DEVBACKEND_URL/api/login/")
ACCESS=$(jq -r .access <<<"$login")
[ -n "$ACCESS" ] && [ "$ACCESS" != null ] || fail "login gave no access token: $login"
expect_contains "$(curl -sS --cacert "$DEVBACKEND_CA" -w ' %{http_code}' "$DEVBACKEND_URL/api/me/")" " 400" "call without X-Service"

expect_contains "$(api GET '/api/ovrin/provisioning/?vpn_port=51820&device_id=dev1')" '"state": "new"' provisioning
reg=$(api POST /api/ovrin/device/register/ '{"device_id": "dev1", "device_name": "box", "replace": false}')
expect_contains "$reg" '"state": "ready"' register
ws_token=$(jq -r .ws_token <<<"${reg% *}")
expect_contains "$(devbackend_ctl POST /control/decrypt "{\"token\": \"$ws_token\"}")" '"ok": true' "ws_token decrypt"
pass "login, provisioning, register"

# A second machine is refused until it asks to replace; a forced 401 answers once.
expect_contains "$(api POST /api/ovrin/device/register/ '{"device_id": "dev2"}')" " 400" "X-Device-Id mismatch"
devbackend_ctl POST /control/next '{"preset": "401", "path": "/api/me/"}' >/dev/null
expect_contains "$(api GET /api/me/)" " 401" "forced 401"
expect_contains "$(api GET /api/me/)" " 200" "after the forced 401"
pass "forced answers"

# Both channels with the issued token; a pushed command arrives; a 4003 close is seen.
cat >"$WORK/client.py" <<'EOF'
import asyncio, json, ssl, sys, urllib.parse, aiohttp
info, token, phase = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=info["ca"])
q = urllib.parse.urlencode({"token": token, "device_id": "dev1"})
async def main():
    async with aiohttp.ClientSession() as s:
        st = await s.ws_connect(f"{info['ws_url']}/ws/ovrin-notify/?{q}", ssl=ctx)
        cm = await s.ws_connect(f"{info['ws_url']}/ws/add-client/?{q}", ssl=ctx)
        await cm.send_str(json.dumps({"type": "text", "content": "agent ready"}))
        await st.send_str(json.dumps({"type": "connected_users_update", "phase": phase}))
        if phase == "first":
            print((await cm.receive(timeout=60)).data)
            print((await st.receive(timeout=60)).data)
asyncio.run(main())
EOF
/usr/bin/python3 "$WORK/client.py" "$dir/info.json" "$ws_token" first >"$WORK/out" &
cpid=$!; track_pid $cpid
devbackend_wait status 1 60
devbackend_ctl POST /control/command '{"mode": "add", "name": "phone", "wait": 60}' >/dev/null
devbackend_wait frames 1 60
devbackend_ctl POST /control/close '{"channel": "status", "code": 4003}' >/dev/null
wait $cpid
expect_eq "$(cat "$WORK/out")" $'{"message": {"mode": "add", "name": "phone"}}\n4003' "client saw"
expect_contains "$(devbackend_ctl GET /control/frames)" 'agent ready' "frames received"
pass "channels, command push, 4003 close"

# Restarted on the same port and state: the device and its token still count.
port=${DEVBACKEND_HOST##*:}
devbackend_stop
devbackend_start --state-dir "$dir" --port "$port"
/usr/bin/python3 "$WORK/client.py" "$dir/info.json" "$ws_token" again
devbackend_wait status 1 60
expect_contains "$(devbackend_ctl GET /control/status-messages/last)" '"phase": "again"' "status after restart"
pass "restart keeps the device"

# A literal token with form-escaped characters is accepted and seen intact.
devbackend_ctl POST /control/ws-token '{"token": "tok+/=x y"}' >/dev/null
/usr/bin/python3 "$WORK/client.py" "$dir/info.json" "tok+/=x y" alias
devbackend_wait status 2 60
expect_contains "$(devbackend_ctl GET '/control/connections?channel=status')" '"token": "tok+/=x y"' "query as received"
pass "literal channel token"
