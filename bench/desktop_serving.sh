#!/usr/bin/env bash
# Resident memory of the desktop program while it serves, as users run it: a
# fresh ovrin-server on a private X display with a tray host, signed in through
# its sign-in window to an account whose server this machine already is, with
# 250 VPN clients. The main window prepares and starts the real WireGuard
# server (wg-quick, wireguard-go) through the Linux server manager, the agent
# starts inside the program (both backend channels over TLS, UPnP renewal, the
# relay checker) and rebuilds the 250 clients as peers of the running
# interface, and the dashboard refreshes every 5 seconds. Once the backend has
# a status message listing all 250 clients, the program serves for SECONDS
# more while its VmRSS is read every second. Prints the median and the largest
# VmRSS and VmHWM of ovrin-server (wireguard-go, a process of its own, apart).
#
#   OVRIN_BUILD=build OVRIN_SRC=. bash bench/desktop_serving.sh [SECONDS]   (root; default 60)
#
# Everything runs in a network namespace of its own holding the development
# backend; it has no route out, so the public-address lookups and the UPnP
# search fail at once as on a line without Internet, and nothing leaves this
# machine. The relay is not in the account's plan: no relay tunnel is made.
SECONDS_SERVING=${1:-60}
source "$(dirname "$0")/desktop_world.sh"
GOAL_MIB=80
app=$WORK/app
mkdir -p "$app"
cp "$OVRIN_BUILD/bin/ovrin-server" "$app/ovrin-server"
ln -s "$OVRIN_SRC/assets" "$app/assets"
bench_config "$app/config.ini"

main_window() {
  xwin list | awk '$2 >= 880 { id = $1; $1 = $2 = $3 = ""; sub(/^ +/, ""); if ($0 ~ /^Ovrin Server$/) { print id; exit } }'
}
login_window() { xwin list | awk '$2 == 440 && / Sign in$/ { print $1; exit }'; }
rss() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
peers() { ip netns exec "$NS" wg show "$IFACE" peers 2>/dev/null | wc -l; }
shown() { [ -n "$("$@")" ]; }
all_peers() { [ "$(peers)" -eq $CLIENTS ]; }
all_listed() { [ "$(listed)" -eq $CLIENTS ]; }
listed() {  # the clients in the backend's last status message
  devbackend_ctl GET /control/status-messages/last 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["message"].get("connected_users") or []))' 2>/dev/null ||
    echo 0
}

ip netns exec "$NS" env PATH="$WORK/bin" "$app/ovrin-server" --no-admin >/dev/null 2>"$WORK/app.err" &
pid=$!
track_pid "$pid"
wait_for 60 shown login_window || fail "no sign-in window: $(xwin list); $(cat "$WORK/app.err")"
xdotool windowfocus --sync "$(login_window)"
xdotool type --delay 5 "$email"
xdotool key Tab
xdotool type --delay 5 "$password"
xdotool key Return
wait_for 60 shown main_window || fail "no main window: $(xwin list); $(cat "$WORK/app.err")"
wait_for 120 all_peers || fail "$(peers) of $CLIENTS peers on $IFACE: $(tail -5 "$WORK/app.err")"
wait_for 120 all_listed || fail "no status message with $CLIENTS clients: $(tail -5 "$WORK/app.err")"

samples=()
for _ in $(seq 1 "$SECONDS_SERVING"); do
  kill -0 "$pid" || fail "ovrin-server ended: $(tail -5 "$WORK/app.err")"
  samples+=("$(rss "$pid" VmRSS)")
  sleep 1
done
hwm=$(rss "$pid" VmHWM)
wg_go=$(pgrep -f "wireguard-go $IFACE" | head -n1)
wg_rss=$([ -n "$wg_go" ] && rss "$wg_go" VmRSS || echo 0)
median=$(printf '%s\n' "${samples[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
largest=$(printf '%s\n' "${samples[@]}" | sort -n | tail -n1)
awk -v m="$median" -v l="$largest" -v h="$hwm" -v w="$wg_rss" -v s="$SECONDS_SERVING" -v n=$CLIENTS -v g=$GOAL_MIB 'BEGIN {
  printf "ovrin-server serving %d clients, signed in, main window shown, over %d s: VmRSS median %.1f MiB, largest %.1f MiB, VmHWM %.1f MiB (goal %d MiB)\n", n, s, m / 1024, l / 1024, h / 1024, g
  printf "wireguard-go of the server, a process of its own: %.1f MiB\n", w / 1024
  exit (l / 1024 <= g ? 0 : 2) }'
