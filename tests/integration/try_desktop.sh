#!/usr/bin/env bash
# The README's "Try the desktop program" without setup and build, on a private
# X display with a tray host: the sign-in window comes up, signing in with the
# demo account and accepting the register question makes this machine the
# server, the demo client connects with a real handshake, and once the program
# ends the script leaves no namespace, process or folder behind. The
# single-instance socket has a fixed folder, so the test runs with a
# private one (and a private /tmp).
source "$(dirname "$0")/tools/private_tmp.sh"
source "$OVRIN_SRC/tests/integration/lib.sh"
command -v wireguard-go >/dev/null || { echo "SKIP: wireguard-go not installed"; exit 77; }
desktop_world

# The script's own tag, so its leftovers can be told apart from this test's.
TTAG=$(printf '%04x' $(( (0x$TAG + 1) & 0xffff )))
TAG=$TTAG OVRIN_TRY_SKIP_BUILD=1 bash "$OVRIN_SRC/scripts/try-desktop.sh" >"$WORK/try.out" 2>&1 &
TRY=$!
track_pid "$TRY"

window() {  # TITLE-REGEX: the id of such a visible window, if any
  xwin list | awk -v re="$1" '{ id = $1; $1 = $2 = $3 = ""; sub(/^ +/, ""); if ($0 ~ re) { print id; exit } }'
}
shown() { [ -n "$(window "$1")" ]; }
wait_for 120 shown 'Sign in$' || fail "no sign-in window: $(xwin list); $(cat "$WORK/try.out")"
w=$(window 'Sign in$')
xdotool windowfocus --sync "$w"
xdotool type --delay 5 demo@ovrin.test
xdotool key Tab
xdotool type --delay 5 demo-password
xdotool key Return
wait_for 120 shown '^Register this machine$' || fail "no register question: $(xwin list); $(cat "$WORK/try.out")"
xdotool windowfocus --sync "$(window '^Register this machine$')"
xdotool key Return
pass "try-out: sign-in window, then the question to make this machine the server"

wait_for 180 grep -q 'the demo client "phone" is up' "$WORK/try.out" || fail "no demo client: $(cat "$WORK/try.out")"
handshake() { ip netns exec "tryc$TTAG" wg show "wgt$TTAG" latest-handshakes | awk '{exit !($2 > 0)}'; }
wait_for 60 handshake || fail "the demo client made no handshake: $(ip netns exec "tryc$TTAG" wg show 2>&1)"
pass "try-out: the machine serves the account and the demo client connects"

app=$(pgrep -f "ovrin-it-$TTAG-.*/app/ovrin-server" | head -n1)
[ -n "$app" ] || fail "no ovrin-server process"
kill "$app"
wait_for 60 sh -c "! kill -0 $TRY 2>/dev/null" || fail "the script did not end with the program"
expect_contains "$(cat "$WORK/try.out")" "cleaning up" "script output"
left=$(ip netns list | grep -- "$TTAG" || true)
[ -z "$left" ] || fail "namespaces left behind: $left"
test -e "/etc/netns/try$TTAG" && fail "/etc/netns/try$TTAG left behind"
ls -d /tmp/ovrin-it-"$TTAG"-* >/dev/null 2>&1 && fail "temp folder left behind"
pgrep -f "ovrin-it-$TTAG" >/dev/null && fail "processes left behind: $(pgrep -af "ovrin-it-$TTAG")"
pass "try-out: quitting the program removes namespaces, processes and the temp folder"
