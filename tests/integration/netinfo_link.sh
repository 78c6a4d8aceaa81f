#!/usr/bin/env bash
# link_info inside a namespace: no default route gives the empty record; with a
# default route over a veth the record names that interface (not the first one
# listed) as ethernet, with the speed the kernel reports.
source "$OVRIN_SRC/tests/integration/lib.sh"

NS=oln$TAG
PEER=olp$TAG
netns_add "$NS"
netns_add "$PEER"
veth "$NS" "aa$TAG" 10.231.1.2/24 "$PEER" "ab$TAG" 10.231.1.1/24   # listed first, no default route
veth "$NS" "lk$TAG" 10.231.2.2/24 "$PEER" "lp$TAG" 10.231.2.1/24

probe() {
    in_ns "$NS" env OVRIN_EXPECT_LINK_DEV="$1" OVRIN_EXPECT_LINK_SPEED="${2:-}" \
        "$OVRIN_BUILD/tests/unit_tandrel_system" --gtest_filter='LinkInfoLive.*' --gtest_brief=1
}

out=$(probe "") || fail "without a default route: $out"
expect_contains "$out" '"interface":null' "record without default route"
pass "no default route: empty record"

in_ns "$NS" ip route add default via 10.231.2.1 dev "lk$TAG"
speed=$(in_ns "$NS" cat "/sys/class/net/lk$TAG/speed" 2>/dev/null || true)
case "$speed" in ''|-*|0) speed="" ;; esac
out=$(probe "lk$TAG" "$speed") || fail "with a default route: $out"
expect_contains "$out" "\"interface\":\"lk$TAG\"" "record with default route"
expect_contains "$out" '"kind":"ethernet"' "record with default route"
pass "default route over lk$TAG: ethernet, speed ${speed:-from the fall-back}: $(grep "^link_info:" <<<"$out")"
