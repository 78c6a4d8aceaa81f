#!/usr/bin/env bash
# ovrin-server --agent against the development backend, inside a namespace: it
# serves with the saved credentials, yields to the desktop application when that
# takes the run lock and serves again once it is released, ends with 0 when
# agent.yaml is deleted, and when the backend refuses it as the account's server
# it ends with start at boot turned off (systemctl is the test stand-in).
source "$OVRIN_SRC/tests/integration/lib.sh"
source "$OVRIN_SRC/tools/devbackend.sh"

ns="oag$TAG"
netns_add "$ns"
# The channels wait for the connectivity probe (8.8.8.8:53 by default): answer it
# inside the namespace, where that address is ours.
answer_probe "$ns"

export DEVBACKEND_NETNS=$ns
devbackend_start --plain >/dev/null

app=$WORK/app
data=$WORK/data
mkdir -p "$app" "$data"
cp "$BIN/ovrin-server" "$app/ovrin-server"
# Waiting rounds shortened to 3 s; serving rounds keep their 5 s.
cat >"$app/config.ini" <<INI
[backend]
base_url = $DEVBACKEND_URL
[wireguard]
interface_name = oag$TAG
[agent]
data_dir = $data
wait_for_lock = 3
INI
printf 'box-%s\n' "$TAG" >"$data/device_id"
devbackend_ctl POST /control/link "{\"device_id\": \"box-$TAG\"}" >"$WORK/prov.json"
field() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$WORK/prov.json" "$1"; }
write_creds() {
    printf 'device_token: %s\nemail: %s\nws_token: %s\nvpn_name: Casa\nvpn_port: 51820\n' \
        "$(field device_token)" "$(field email)" "$(field ws_token)" >"$data/agent.yaml"
    chmod 600 "$data/agent.yaml"
}
write_creds

export OVRIN_STUB_DIR="$WORK/stubs" OVRIN_STUB_ROOT="$WORK/root"
mkdir -p "$OVRIN_STUB_ROOT/run/systemd/system" "$OVRIN_STUB_DIR/systemd/enabled"
touch "$OVRIN_STUB_DIR/systemd/enabled/ovrin-agent.service"

AGENT_PID=""
start_agent() {  # LOG
    as_if_systemd ip netns exec "$ns" env PATH="$OVRIN_SRC/tests/stubs:$PATH" "$app/ovrin-server" --agent 2>"$1" &
    AGENT_PID=$!
    track_pid "$AGENT_PID"
}
count() { grep -c -- "$2" "$1" || true; }
now() { date +%s.%N; }
elapsed() { /usr/bin/python3 -c 'import sys; print(f"{float(sys.argv[2]) - float(sys.argv[1]):.1f}")' "$1" "$(now)"; }
# wait_log SECONDS LOG TEXT N: until TEXT appears N times in LOG.
has_log() { [ "$(count "$1" "$2")" -ge "$3" ]; }
wait_log() { wait_for "$1" has_log "$2" "$3" "$4"; }
wait_exit() {  # PID SECONDS: sets RC to the process's exit status, or "running"
    local end=$((SECONDS + $2))
    while kill -0 "$1" 2>/dev/null; do
        [ $SECONDS -ge $end ] && { RC=running; return; }
        sleep 0.1
    done
    RC=0
    wait "$1" || RC=$?
}

log1=$WORK/agent1.log
connected="INFO agent_service: Agente conectado con $DEVBACKEND_HOST como demo@ovrin.test"
start_agent "$log1"
wait_log 60 "$log1" "$connected" 1 || { cat "$log1"; fail "the agent did not start serving"; }
expect_contains "$(cat "$log1")" "INFO agent_service: Agente de Ovrin Server en marcha (sin interfaz)."
expect_contains "$(cat "$log1")" "INFO agent_service: UPnP en marcha, renovando cada 120 s"
devbackend_wait open 2 60 >/dev/null || { cat "$log1"; fail "both channels should be open"; }
expect_contains "$(cat "$data/agent.lock")" "\"owner\": \"service\"" "lock while serving"
pass "serves with the saved credentials and holds the run lock"

# The agent status file carries the relay coordinator's state, as notify's does:
# `ovrin status` tells from it whether a relayed port is served through the relay.
relay_state() { jq -e '.relay | .mode == "direct" and has("up") and has("online") and has("client_endpoint")' "$data/estado.json"; }
wait_for 60 relay_state || fail "no relay state in estado.json: $(cat "$data/estado.json" 2>&1)"
pass "estado.json holds the relay state"

# The desktop application (another live process) takes the lock.
sleep 600 &
app_pid=$!
track_pid "$app_pid"
t0=$(now)
printf '{"pid": %s, "owner": "app"}' "$app_pid" >"$data/agent.lock"
wait_log 60 "$log1" "La aplicacion ha tomado el relevo; se paran los servicios." 1 || { cat "$log1"; fail "no take-over"; }
took=$(elapsed "$t0")
# Rounds of 5 s while serving: well under the 30 s of a waiting round even on a busy machine.
/usr/bin/python3 -c "import sys; sys.exit(0 if float('$took') <= 20 else 1)" || fail "yielded after $took s (rounds of 5 s)"
devbackend_wait closed 2 60 >/dev/null || fail "channels not closed after yielding"
wait_exit "$AGENT_PID" 0
expect_eq "$RC" running "the agent keeps waiting"
expect_contains "$(cat "$data/agent.lock")" "\"owner\": \"app\"" "lock after yielding"
pass "yields to the application within $took s"

# The application stops serving and releases the lock.
kill "$app_pid"
t0=$(now)
rm -f "$data/agent.lock"
wait_log 60 "$log1" "$connected" 2 || { cat "$log1"; fail "did not serve again"; }
took=$(elapsed "$t0")
# Waiting rounds of 3 s as configured, not the 30 s built in.
/usr/bin/python3 -c "import sys; sys.exit(0 if float('$took') <= 20 else 1)" || fail "served again after $took s (rounds of 3 s)"
devbackend_wait opened 4 60 >/dev/null || fail "channels not reopened"
pass "serves again $took s after the lock was released (waiting rounds of 3 s)"

# Sign-out: agent.yaml is deleted.
rm "$data/agent.yaml"
wait_exit "$AGENT_PID" 60
expect_eq "$RC" 0 "exit status once agent.yaml is gone"
expect_contains "$(cat "$log1")" "INFO agent_service: Se ha cerrado la sesion en este equipo: el agente se retira."
expect_contains "$(cat "$log1")" "INFO agent_service: Agente detenido."
[ -e "$data/agent.lock" ] && fail "lock left behind"
[ -e "$OVRIN_STUB_DIR/systemd/enabled/ovrin-agent.service" ] || fail "sign-out turned start at boot off"
pass "ends with 0 when the credentials are deleted"

# Withdrawal: the machine is unlinked at the backend, which closes both channels
# with 4003 and refuses every reconnection with 4003 too.
write_creds
log2=$WORK/agent2.log
start_agent "$log2"
wait_log 60 "$log2" "$connected" 1 || { cat "$log2"; fail "second run did not serve"; }
devbackend_wait open 2 60 >/dev/null || fail "channels of the second run"
devbackend_ctl POST /control/unlink '{}' >/dev/null
wait_exit "$AGENT_PID" 60
expect_eq "$RC" 0 "exit status after the withdrawal"
expect_contains "$(cat "$log2")" "WARNING agent_service: Ovrin dice que este equipo ya no es el servidor de la cuenta: el agente se para y deja de arrancar con el sistema."
expect_contains "$(cat "$OVRIN_STUB_DIR/calls.log")" "systemctl	disable	--now	ovrin-agent.service" "systemctl calls"
[ -e "$OVRIN_STUB_DIR/systemd/enabled/ovrin-agent.service" ] && fail "start at boot still on"
[ -e "$data/agent.lock" ] && fail "lock left behind after the withdrawal"
expect_contains "$(cat "$log2")" "Ovrin says this machine is no longer the account's server (2/2)"
pass "two 4003 closes end it with start at boot turned off"

# No channel token in the credentials and no shared-key file: the services cannot
# start, the agent ends with 1 and leaves no lock.
printf 'device_token: %s\nemail: %s\n' "$(field device_token)" "$(field email)" >"$data/agent.yaml"
log3=$WORK/agent3.log
start_agent "$log3"
wait_exit "$AGENT_PID" 60
expect_eq "$RC" 1 "exit status when the services cannot start"
expect_contains "$(cat "$log3")" "ERROR agent_service: El agente se detiene por un error: "
[ -e "$data/agent.lock" ] && fail "lock left behind after the failed start"
pass "a start that fails ends with 1 and releases the lock"
