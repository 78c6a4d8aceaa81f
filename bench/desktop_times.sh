#!/usr/bin/env bash
# How long the desktop program's main flows take as a user sees them, and its
# memory while serving: the real window flow (tests/integration/drivers/
# desktop_driver: sign-in window, main window, Linux server manager with
# wg-quick and wireguard-go, the agent inside the program) on a private X
# display with a tray host, signed in to an account of CLIENTS clients whose
# server this machine is. Prints
#   - opening: sign-in pressed -> the hero shows the server running, and the
#     tunnel being up (wg answers) -> the same;
#   - Start pressed (after a Stop) -> running, and tunnel up -> running;
#   - VmRSS while serving (median over SAMPLES seconds);
#   - sign-out: its question answered -> back to the sign-in window, with the
#     hero's titles seen meanwhile;
#   - quit: the tray menu's Quit, once the tunnel is up after a sign-in ->
#     the process has ended; on the network above, then in a new process on
#     a home network whose router and name server never answer.
#
#   OVRIN_BUILD=build OVRIN_SRC=. bash bench/desktop_times.sh [SAMPLES]   (root; default 20)
#
# Everything runs in the namespace of desktop_world.sh, without a route out
# until the last quit (see there); nothing leaves this machine. Ends with
# status 2 when a goal is missed.
SAMPLES=${1:-20}
source "$(dirname "$0")/desktop_world.sh"
GOAL_RUNNING_S=5
GOAL_QUIT_S=3
GOAL_MIB=70
bench_config "$WORK/config.ini"
# BENCH_LOG=FILE keeps the program log.
[ -n "${BENCH_LOG:-}" ] && on_exit "cp $WORK/driver.log $BENCH_LOG"

program() {
    drv_start ip netns exec "$NS" env PATH="$WORK/bin" "$OVRIN_BUILD/tests/drivers/desktop_driver" \
        "$WORK/config.ini" "$OVRIN_SRC/assets"
    pid=$DRV_PROC
}
ask() { drv_ask "$1"; }
program
t() {
    /usr/bin/python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
for part in sys.argv[2].split("."): d = d[part]
print(d)' "$OVRIN_SRC/assets/i18n/en.json" "$1"
}
RUNNING=$(t main.state_running)
NEEDS_RELAY=$(t main.state_needs_relay)
STOPPED=$(t main.state_stopped)
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
holds() { ask state; jq -e "$1" <<<"$ANSWER" >/dev/null; }
wait_state() {  # SECONDS FILTER WHAT
    local end=$((SECONDS + $1))
    until holds "$2"; do
        [ $SECONDS -ge $end ] && fail "$3: $(jq -c '{window, main: (.main // {} | {hero_title, busy})}' <<<"$ANSWER")"
        sleep 0.1
    done
}
wg_up() { ip netns exec "$NS" wg show "$IFACE" >/dev/null 2>&1; }
running_filter='.window == "main" and (.main.busy | not) and (.main.hero_title == "'"$RUNNING"'" or .main.hero_title == "'"$NEEDS_RELAY"'")'
# Polls until the hero shows the server running; sets TUNNEL (when wg first answered) and DONE.
until_running() {
    local end=$((SECONDS + 180))
    TUNNEL=""
    while :; do
        [ -z "$TUNNEL" ] && wg_up && TUNNEL=$(now)
        holds "$running_filter" && break
        [ $SECONDS -ge $end ] && fail "not running: $(jq -c '.main.hero_title' <<<"$ANSWER"): $(tail -5 "$WORK/driver.log")"
        sleep 0.05
    done
    DONE=$(now)
    TUNNEL=${TUNNEL:-$DONE}
}

wait_state 60 '.window == "login"' "sign-in window"
start=$(now)
ask "login $email demo-password"
until_running
open_s=$(since "$start" "$DONE") open_tunnel_s=$(since "$TUNNEL" "$DONE")
echo "opening: sign-in -> running $open_s s, tunnel up -> running $open_tunnel_s s (goal $GOAL_RUNNING_S s)"

ask "click stop"
wait_state 120 '.main.hero_title == "'"$STOPPED"'" and (.main.busy | not)' "stopped"
start=$(now)
ask "click start"
until_running
start_s=$(since "$start" "$DONE") start_tunnel_s=$(since "$TUNNEL" "$DONE")
echo "Start -> running $start_s s, tunnel up -> running $start_tunnel_s s (goal $GOAL_RUNNING_S s)"

peers() { ip netns exec "$NS" wg show "$IFACE" peers 2>/dev/null | grep -c . || true; }
all_peers() { [ "$(peers)" -eq $CLIENTS ]; }  # counted at each look, not once before the wait
wait_for 60 all_peers || echo "only $(peers) of $CLIENTS peers on $IFACE after a minute"
samples=()
for _ in $(seq 1 "$SAMPLES"); do
    samples+=("$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status")")
    sleep 1
done
rss_kib=$(printf '%s\n' "${samples[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
awk -v m="$rss_kib" -v n=$CLIENTS -v g=$GOAL_MIB 'BEGIN { printf "serving %d clients: VmRSS median %.1f MiB (goal %d MiB)\n", n, m / 1024, g }'

wait_state 300 '.main.logout.enabled' "sign-out button usable"
ask "click logout"
wait_state 30 '.dialogs | map(.name) == ["logoutQuestion"]' "sign-out question"
start=$(now)
ask "answer logoutQuestion $(t main.logout)"
titles=() last=""
end=$((SECONDS + 120))
until holds '.window == "login"'; do
    title=$(jq -r '.main.hero_title // empty' <<<"$ANSWER")
    if [ -n "$title" ] && [ "$last" != "$title" ]; then titles+=("$title") last=$title; fi
    [ $SECONDS -ge $end ] && fail "still signed in"
    sleep 0.05
done
signout_s=$(since "$start" "$(now)")
echo "sign-out -> sign-in window $signout_s s; the hero meanwhile: $(printf '"%s" ' "${titles[@]}")"

# Quit while serving, as users do, once the tunnel is up after a sign-in:
# what the opening started (the clients' rebuild, the network check) is still
# on its way. Sets QUIT_S and QUIT_STATUS; ends the bench when the process
# outlives two minutes.
quit_once() {  # WHAT
    local window=""
    wait_state 60 '.window == "login" or .window == "main"' "sign-in or main window"
    [ "$(jq -r .window <<<"$ANSWER")" = login ] && ask "login $email demo-password"
    wait_state 180 '.window == "main" and (.main.log | index("'"$(t main.log_started)"'") != null)' "tunnel up"
    local start
    start=$(now)
    ask "click quit"
    local end=$((SECONDS + 120)) ended=1
    while kill -0 "$pid" 2>/dev/null; do
        [ $SECONDS -ge $end ] && { ended=0; break; }
        sleep 0.02
    done
    QUIT_S=$(since "$start" "$(now)")
    if [ $ended = 0 ]; then
        echo "Quit ($1) -> the process still runs after $QUIT_S s (goal $GOAL_QUIT_S s)"
        exit 2
    fi
    QUIT_STATUS=0
    wait "$pid" || QUIT_STATUS=$?
    echo "Quit ($1) -> process ended $QUIT_S s, exit status $QUIT_STATUS (goal $GOAL_QUIT_S s)"
}

link
quit_once "the network as above"
quit_s=$QUIT_S quit_status=$QUIT_STATUS

# Again on a home network whose router never answers: the default route leads
# to a namespace that drops every packet, and so do name lookups.
netns_add "${NS}v"
ip link add nw$TAG netns "$NS" type veth peer name nv$TAG netns "${NS}v"
ip -n "$NS" addr add 192.168.77.2/24 dev nw$TAG
ip -n "$NS" link set nw$TAG up
ip -n "${NS}v" link set nv$TAG up
ip -n "$NS" route add default via 192.168.77.1
mkdir -p "/etc/netns/$NS"
echo "nameserver 192.168.77.1" >"/etc/netns/$NS/resolv.conf"
on_exit "rm -rf /etc/netns/$NS"
# Quitting leaves the server serving: down, so that this start brings it up.
ip netns exec "$NS" wg-quick down "$DATA/$IFACE.conf" >/dev/null 2>&1
program
quit_once "a router that never answers"
silent_s=$QUIT_S silent_status=$QUIT_STATUS
awk -v ot="$open_tunnel_s" -v st="$start_tunnel_s" -v q="$quit_s" -v qs="$quit_status" -v sq="$silent_s" \
    -v ss="$silent_status" -v m="$rss_kib" -v gr=$GOAL_RUNNING_S -v gq=$GOAL_QUIT_S -v gm=$GOAL_MIB \
    'BEGIN { exit (ot <= gr && st <= gr && q <= gq && qs == 0 && sq <= gq && ss == 0 && m / 1024 <= gm ? 0 : 2) }'
