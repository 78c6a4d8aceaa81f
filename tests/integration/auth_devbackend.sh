#!/usr/bin/env bash
# The account client against the development backend over HTTPS: verified with
# the backend's test CA, refused with another CA, and the backend's forced
# answers (401, 409, 500 pages, odd provisioning records, slow answers).
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tools/devbackend.sh"

devbackend_start
on_exit devbackend_stop

# A CA the backend's certificate does not come from.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Other test CA" \
    -keyout "$WORK/other-ca.key" -out "$WORK/other-ca.pem" >/dev/null 2>&1

out=$(OVRIN_DEVBACKEND_URL=$DEVBACKEND_URL OVRIN_DEVBACKEND_CONTROL=$DEVBACKEND_CONTROL \
      OVRIN_DEVBACKEND_CA=$DEVBACKEND_CA OVRIN_WRONG_CA=$WORK/other-ca.pem \
      "$OVRIN_BUILD/tests/unit_shell_auth" --gtest_filter='DevBackend.*' 2>&1) || { echo "$out"; fail "account client against the backend"; }
expect_contains "$out" "[  PASSED  ] 4 tests" "gtest output"
pass "login, provisioning, register, relay, unregister over TLS; refresh-and-retry; forced error answers"
