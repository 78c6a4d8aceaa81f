# The websocket client over TLS: it opens with the development backend's test CA
# and refuses another CA, the system store alone and a host name the
# certificate does not carry. The backend listens on every address of a
# namespace of its own, so that 127.0.0.2 reaches it under such a name.
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tools/devbackend.sh"

NS=ntls$TAG
netns_add "$NS"
export DEVBACKEND_NETNS=$NS
devbackend_start --host 0.0.0.0
on_exit devbackend_stop

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Other test CA" \
    -keyout "$WORK/other-ca.key" -out "$WORK/other-ca.pem" >/dev/null 2>&1

in_ns "$NS" env OVRIN_TEST_TLS_PORT="${DEVBACKEND_HOST##*:}" OVRIN_TEST_TLS_CA="$DEVBACKEND_CA" \
    OVRIN_TEST_TLS_OTHER_CA="$WORK/other-ca.pem" \
    "$OVRIN_BUILD/tests/unit_tandrel_transport" --gtest_filter='WsClientTls.*' >"$WORK/tls.log" 2>&1 \
    || { cat "$WORK/tls.log"; fail "websocket client over TLS"; }
grep -q '\[  PASSED  \] 1 test' "$WORK/tls.log" || { cat "$WORK/tls.log"; fail "TLS test did not run"; }
pass "wss: opens with the backend's CA; refuses another CA, no CA and a name not on the certificate"
