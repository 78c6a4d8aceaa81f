# Both channels against the development backend when it unlinks this machine:
# the two 4003 closes withdraw it once, and from then on the channels retry only
# at the long interval (shortened here to 1.5 s; 300 s in service).
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tools/devbackend.sh"

devbackend_start
devbackend_ctl POST /control/link "{\"device_id\": \"drv$TAG\"}" >"$WORK/prov.json"
OVRIN_TEST_BACKEND_URL=$DEVBACKEND_URL OVRIN_TEST_BACKEND_CONTROL=$DEVBACKEND_CONTROL \
OVRIN_TEST_BACKEND_CA=$DEVBACKEND_CA OVRIN_TEST_DEVICE_ID=drv$TAG \
OVRIN_TEST_DEVICE_TOKEN=$(jq -r .device_token "$WORK/prov.json") OVRIN_TEST_EMAIL=$(jq -r .email "$WORK/prov.json") \
OVRIN_TEST_WS_TOKEN=$(jq -r .ws_token "$WORK/prov.json") \
    "$OVRIN_BUILD/tests/unit_tandrel_websocket" --gtest_filter='DevBackendChannels.*' >"$WORK/driver.log" 2>&1 \
    || { cat "$WORK/driver.log"; fail "channel driver"; }
grep -q '\[  PASSED  \] 1 test' "$WORK/driver.log" || { cat "$WORK/driver.log"; fail "driver did not run"; }
pass "refused twice: withdrawn once, then retries only at the long interval"
