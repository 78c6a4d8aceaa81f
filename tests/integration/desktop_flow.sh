#!/usr/bin/env bash
# The desktop program for real, on a private X display with a system tray host,
# against the development backend: signing in with "remember" saves the
# session; closing the main window keeps the program in the tray; a second
# start brings the window back and ends with 0; the next start resumes the
# session behind the splash without asking for the password; a revoked refresh
# token lands on the sign-in window and forgets the session; an account that
# must confirm its e-mail stops at the gate until the backend marks it
# confirmed. Root's single-instance socket has a fixed folder, so the test
# runs with a private one (and a private /tmp). The program runs in a network namespace of its own
# with the backend, and finds no WireGuard: this test is about the windows, and
# the main window it opens starts serving the account (the machine is linked
# beforehand, so no question about registering it stands in the way).
source "$(dirname "$0")/tools/private_tmp.sh"
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tools/devbackend.sh"

desktop_world
NS=df$TAG
netns_add "$NS"
export DEVBACKEND_NETNS=$NS
devbackend_start
email=demo@ovrin.test
password=demo-password
data=$WORK/data
app=$WORK/app
mkdir -p "$app" "$data"
# Every tool but WireGuard's and systemctl: the server manager finds WireGuard missing.
tools_without "$WORK/bin" wg wg-quick systemctl
echo "desktop-flow-$TAG" >"$data/device_id"
devbackend_ctl POST /control/link "{\"device_id\": \"desktop-flow-$TAG\"}" >/dev/null
cp "$OVRIN_BUILD/bin/ovrin-server" "$app/ovrin-server"
ln -s "$OVRIN_SRC/assets" "$app/assets"
printf '[backend]\nbase_url = %s\nca_file = %s\ntimeout = 10\n[agent]\ndata_dir = %s\n' \
  "$DEVBACKEND_URL" "$DEVBACKEND_CA" "$data" >"$app/config.ini"

# window MIN-WIDTH MAX-WIDTH TITLE-REGEX: the id of such a visible window, if any.
window() {
  xwin list | awk -v lo="$1" -v hi="$2" -v re="$3" \
    '$2 >= lo && $2 <= hi { id = $1; $1 = $2 = $3 = ""; sub(/^ +/, ""); if ($0 ~ re) { print id; exit } }'
}
login_window() { window 440 440 'Sign in$'; }
splash_window() { window 420 420 '^Ovrin Server$'; }
gate_window() { window 470 470 '^Ovrin Server$'; }
main_window() { window 880 9999 '^Ovrin Server$'; }
shown() { [ -n "$("$@")" ]; }
hidden() { [ -z "$("$@")" ]; }

app_cmd=(ip netns exec "$NS" env PATH="$WORK/bin" "$app/ovrin-server")
start_app() {  # start_app NAME: a desktop copy in the background, stderr in NAME.err
  "${app_cmd[@]}" --no-admin >/dev/null 2>"$WORK/$1.err" &
  pid=$!
  track_pid "$pid"
  wait_for 60 grep -q "INFO main: Ovrin Server en Linux" "$WORK/$1.err" || fail "$1 did not start: $(cat "$WORK/$1.err")"
}
stop_app() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; }
# Typed into the real window: the e-mail field has the focus, Tab goes to the password.
sign_in() {
  xdotool windowfocus --sync "$1"
  xdotool type --delay 5 "$2"
  xdotool key Tab
  xdotool type --delay 5 "$3"
  xdotool key Return
}

# First start: nothing saved, so the sign-in window.
start_app first
wait_for 60 shown login_window || fail "no sign-in window: $(xwin list)"
shown main_window && fail "a main window before signing in"
sign_in "$(login_window)" "$email" "$password"
wait_for 60 shown main_window || fail "no main window after signing in: $(xwin list); $(cat "$WORK/first.err")"
shown login_window && fail "the sign-in window stayed open"
expect_eq "$(jq -r .email "$data/session.json")" "$email" "e-mail in session.json"
expect_eq "$(stat -c %a "$data/session.json")" 600 "mode of session.json"
wait_for 60 test -n "$(xwin tray)" || fail "no icon in the tray"
pass "signing in with remember on opens the main window and saves the session"

# Closing the main window with a tray present: the program lives on in the tray.
xwin close "$(main_window)"
wait_for 60 hidden main_window ||
  fail "the main window did not go: $(xwin list); the program's last lines: $(tail -15 "$WORK/first.err")"
kill -0 "$pid" || fail "the program ended when its main window closed"
test -n "$(xwin tray)" || fail "the tray icon went"
pass "closing the main window keeps the program running in the tray"

# A second start brings the window back; the second copy ends with 0.
set +e; timeout 60 "${app_cmd[@]}" --no-admin >/dev/null 2>"$WORK/second.err"; rc=$?; set -e
expect_eq "$rc" 0 "exit status of the second copy"
wait_for 60 shown main_window || fail "the second start did not bring the main window back: $(xwin list)"
grep -q 'se ha vuelto a abrir la app' "$WORK/first.err" || fail "the running copy got no request"
pass "a second start shows the window from the tray and ends with 0"
stop_app

# The next start resumes the saved session behind the splash; the refresh is
# slowed so the splash is surely on screen for a moment.
devbackend_ctl POST /control/next '{"path": "/api/token/refresh/", "delay": 1.5, "times": 1}' >/dev/null
start_app resumed
saw_splash=0
end=$((SECONDS + 60))
until shown main_window; do
  shown login_window && fail "the sign-in window showed while resuming a saved session"
  shown splash_window && saw_splash=1
  [ $SECONDS -ge $end ] && fail "no main window from the saved session: $(xwin list); $(cat "$WORK/resumed.err")"
  sleep 0.05
done
expect_eq "$saw_splash" 1 "the splash was seen"
pass "the next start resumes the saved session behind the splash, no sign-in window"
stop_app

# A refresh token revoked meanwhile: back to sign-in, the saved session forgotten.
devbackend_ctl POST /control/revoke-refresh "{\"email\": \"$email\"}" >/dev/null
start_app revoked
wait_for 60 shown login_window || fail "no sign-in window after a revoked session: $(xwin list)"
shown main_window && fail "a main window from a revoked session"
test -e "$data/session.json" && fail "session.json kept after the resume failed"
pass "a revoked refresh token lands on the sign-in window and forgets the session"

# An account that must confirm its e-mail stops at the gate until it is confirmed.
devbackend_ctl POST /control/account "{\"email\": \"$email\", \"ovrin_email_pending\": true}" >/dev/null
# The window keeps the e-mail from the failed resume: sign in with the password alone.
w=$(login_window)
xdotool windowfocus --sync "$w"
xdotool type --delay 5 "$password"
xdotool key Return
wait_for 60 shown gate_window || fail "no verification window: $(xwin list); $(cat "$WORK/revoked.err")"
shown main_window && fail "a main window before the e-mail was confirmed"
devbackend_ctl POST /control/account "{\"email\": \"$email\", \"ovrin_email_pending\": false}" >/dev/null
# Resend has the focus at first; Tab goes to "I have confirmed it".
xdotool windowfocus --sync "$(gate_window)"
xdotool key Tab space
wait_for 60 shown main_window || fail "no main window after the e-mail was confirmed: $(xwin list)"
shown gate_window && fail "the verification window stayed open"
pass "an unconfirmed account stops at the verification window until the backend marks it confirmed"
stop_app
