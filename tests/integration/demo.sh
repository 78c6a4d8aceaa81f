# The README's demo without setup and build: it must reach the ping through the
# tunnel, end with 0 and leave no namespace, WireGuard process or temp folder behind.
source "$OVRIN_SRC/tests/integration/lib.sh"

# The demo uses its own tag, distinct from this test's folder, so its leftovers can be told apart.
DTAG=$(printf '%04x' $(( (0x$TAG + 1) & 0xffff )))
rc=0
TAG=$DTAG OVRIN_DEMO_SKIP_BUILD=1 bash "$OVRIN_SRC/scripts/demo.sh" >"$WORK/demo.out" 2>&1 || rc=$?
[ $rc = 0 ] || { cat "$WORK/demo.out"; fail "demo ended with $rc"; }
out=$(cat "$WORK/demo.out")
expect_contains "$out" "handshake with the server done" "demo output"
expect_contains "$out" "3 packets transmitted, 3 received" "demo output"
expect_contains "$out" "Demo finished successfully" "demo output"
case "$out" in *PrivateKey\ =\ [A-Za-z0-9+/]*) fail "the demo shows the client's private key";; esac
pass "demo: client linked, handshake and ping through the tunnel"

left=$(ip netns list | grep -- "$DTAG" || true)
[ -z "$left" ] || fail "namespaces left behind: $left"
ls -d /tmp/ovrin-it-"$DTAG"-* >/dev/null 2>&1 && fail "temp folder left behind: $(ls -d /tmp/ovrin-it-"$DTAG"-*)"
pgrep -f "ovrin-it-$DTAG|wg[sc]$DTAG" >/dev/null && fail "processes left behind: $(pgrep -af "ovrin-it-$DTAG|wg[sc]$DTAG")"
pass "demo: namespaces, processes and temp folder removed"
