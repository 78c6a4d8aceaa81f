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
#   - quit: the tray menu's Quit -> the process has ended.
#
#   OVRIN_BUILD=build OVRIN_SRC=. bash bench/desktop_times.sh [SAMPLES]   (root; default 20)
#
# Everything runs in a network namespace of its own holding the development
# backend, without a route out until the quit (see there); nothing leaves this
# machine. Ends with status 2 when a goal is missed.
export OVRIN_BUILD=$(cd "${OVRIN_BUILD:-build}" && pwd) OVRIN_SRC=$(cd "${OVRIN_SRC:-.}" && pwd)
source "$OVRIN_SRC/tests/integration/tools/private_tmp.sh"
SAMPLES=${1:-20}
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tools/devbackend.sh"
CLIENTS=250
GOAL_RUNNING_S=5
GOAL_QUIT_S=3
GOAL_MIB=70

desktop_world
NS=dt$TAG
IFACE=wgt$TAG
netns_add "$NS"
answer_probe "$NS"
export DEVBACKEND_NETNS=$NS
devbackend_start
email=demo@ovrin.test
data=$WORK/data
mkdir -p "$data"
tools_without "$WORK/bin" systemctl
names=$(for i in $(seq 1 $CLIENTS); do printf '"client%03d",' "$i"; done)
devbackend_ctl POST /control/account \
  "{\"email\": \"$email\", \"clients\": [${names%,}], \"plan\": {\"name\": \"free\", \"relay\": false}}" >/dev/null
ID=bench-times-$TAG
echo "$ID" >"$data/device_id"
link() { devbackend_ctl POST /control/link "{\"device_id\": \"$ID\"}" >/dev/null; }
link
printf '[backend]\nbase_url = %s\nca_file = %s\ntimeout = 10\n[agent]\ndata_dir = %s\n[wireguard]\ninterface_name = %s\n' \
  "$DEVBACKEND_URL" "$DEVBACKEND_CA" "$data" "$IFACE" >"$WORK/config.ini"
on_exit "ip netns exec $NS wg-quick down $data/$IFACE.conf"
# BENCH_LOG=FILE keeps the program log.
[ -n "${BENCH_LOG:-}" ] && on_exit "cp $WORK/driver.log $BENCH_LOG"

coproc DRV { exec ip netns exec "$NS" env PATH="$WORK/bin" "$OVRIN_BUILD/tests/drivers/desktop_driver" \
    "$WORK/config.ini" "$OVRIN_SRC/assets" 2>"$WORK/driver.log"; }
DRV_IN=${DRV[1]} DRV_OUT=${DRV[0]} pid=$DRV_PID
track_pid "$pid"

ask() {
    echo "$1" >&"$DRV_IN"
    IFS= read -r -t 120 ANSWER <&"$DRV_OUT" || { tail -30 "$WORK/driver.log"; fail "no answer to $1"; }
    case "$ANSWER" in '{"error"'*) fail "$1: $ANSWER";; esac
}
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
wait_for 60 test "$(peers)" -eq $CLIENTS || echo "only $(peers) of $CLIENTS peers on $IFACE after a minute"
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

# Quit while serving, as users do, on a home network whose router never
# answers: its default route leads to a namespace that drops every packet, so
# what the opening started (the clients' rebuild, the network check) is still
# waiting on time limits when Quit is pressed, once the tunnel is up.
netns_add "${NS}v"
ip link add nw$TAG netns "$NS" type veth peer name nv$TAG netns "${NS}v"
ip -n "$NS" addr add 192.168.77.2/24 dev nw$TAG
ip -n "$NS" link set nw$TAG up
ip -n "${NS}v" link set nv$TAG up
ip -n "$NS" route add default via 192.168.77.1
link
ask "login $email demo-password"
wait_state 180 '.window == "main" and (.main.log | index("'"$(t main.log_started)"'") != null)' "tunnel up"
start=$(now)
ask "click quit"
end=$((SECONDS + 120)) ended=1
while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -ge $end ] && { ended=0; break; }
    sleep 0.02
done
quit_s=$(since "$start" "$(now)")
if [ $ended = 0 ]; then
    echo "Quit -> the process still runs after $quit_s s (goal $GOAL_QUIT_S s)"
    exit 2
fi
quit_status=0
wait "$pid" || quit_status=$?
echo "Quit -> process ended $quit_s s, exit status $quit_status (goal $GOAL_QUIT_S s)"
awk -v ot="$open_tunnel_s" -v st="$start_tunnel_s" -v q="$quit_s" -v qs="$quit_status" -v m="$rss_kib" \
    -v gr=$GOAL_RUNNING_S -v gq=$GOAL_QUIT_S -v gm=$GOAL_MIB \
    'BEGIN { exit (ot <= gr && st <= gr && q <= gq && qs == 0 && m / 1024 <= gm ? 0 : 2) }'
