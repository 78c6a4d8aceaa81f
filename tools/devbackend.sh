#!/usr/bin/env bash
# Start/stop the development backend and talk to its control interface.
#
# As a command:
#   tools/devbackend.sh start [devbackend.py options]   # background; prints the address line
#   tools/devbackend.sh stop STATE_DIR
#   tools/devbackend.sh run [options]                   # foreground (Ctrl+C stops it)
#
# Sourced (integration tests; works with tests/integration/lib.sh):
#   source tools/devbackend.sh
#   devbackend_start [--plain] [options]   # sets DEVBACKEND_URL, _HOST, _CONTROL, _CA, _KEY_FILE, _DIR, _PID
#   devbackend_ctl GET /control/state
#   devbackend_ctl POST /control/command '{"mode": "add", "name": "phone"}'
#   devbackend_wait status 2 30            # kind, minimum count, seconds
#   devbackend_stop
# With DEVBACKEND_NETNS set, the backend runs inside that network namespace and
# every control call is made from inside it.

_DEVBACKEND_TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

_devbackend_in_ns() {
    if [ -n "${DEVBACKEND_NETNS:-}" ]; then ip netns exec "$DEVBACKEND_NETNS" "$@"; else "$@"; fi
}

_devbackend_field() {  # FILE KEY
    /usr/bin/python3 -c 'import json,sys; v=json.load(open(sys.argv[1])).get(sys.argv[2]); print("" if v is None else v)' "$1" "$2"
}

# devbackend_start [options] — background start; waits for the address line.
devbackend_start() {
    local dir=""
    local args=("$@")
    for ((i=0; i<${#args[@]}; i++)); do
        [ "${args[$i]}" = "--state-dir" ] && dir=${args[$((i+1))]}
    done
    if [ -z "$dir" ]; then
        dir=$(mktemp -d "${WORK:-/tmp}/devbackend-XXXX")
        args+=(--state-dir "$dir")
    fi
    mkdir -p "$dir"
    rm -f "$dir/info.json"
    # A simple command in the background, so that $! is the server itself.
    if [ -n "${DEVBACKEND_NETNS:-}" ]; then
        ip netns exec "$DEVBACKEND_NETNS" /usr/bin/python3 "$_DEVBACKEND_TOOLS/devbackend.py" "${args[@]}" \
            >"$dir/stdout.log" 2>"$dir/backend.log" &
    else
        /usr/bin/python3 "$_DEVBACKEND_TOOLS/devbackend.py" "${args[@]}" \
            >"$dir/stdout.log" 2>"$dir/backend.log" &
    fi
    DEVBACKEND_PID=$!
    if declare -F track_pid >/dev/null; then track_pid "$DEVBACKEND_PID"; fi
    local end=$((SECONDS + 60))  # Python and its certificates start slowly on a busy machine
    until [ -s "$dir/info.json" ]; do
        if ! kill -0 "$DEVBACKEND_PID" 2>/dev/null || [ $SECONDS -ge $end ]; then
            echo "devbackend: did not start; log follows" >&2
            cat "$dir/backend.log" >&2
            return 1
        fi
        sleep 0.05
    done
    echo "$DEVBACKEND_PID" >"$dir/pid"
    DEVBACKEND_DIR=$dir
    DEVBACKEND_URL=$(_devbackend_field "$dir/info.json" url)
    DEVBACKEND_HOST=$(_devbackend_field "$dir/info.json" host)
    DEVBACKEND_CONTROL=$(_devbackend_field "$dir/info.json" control)
    DEVBACKEND_CA=$(_devbackend_field "$dir/info.json" ca)
    DEVBACKEND_KEY_FILE=$(_devbackend_field "$dir/info.json" shared_key_file)
    export DEVBACKEND_DIR DEVBACKEND_URL DEVBACKEND_HOST DEVBACKEND_CONTROL DEVBACKEND_CA \
        DEVBACKEND_KEY_FILE DEVBACKEND_PID
}

# devbackend_stop [STATE_DIR] — stops the backend started from this shell (or the one in STATE_DIR).
devbackend_stop() {
    local pid=${DEVBACKEND_PID:-}
    [ -n "${1:-}" ] && pid=$(cat "$1/pid" 2>/dev/null)
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
}

# devbackend_ctl METHOD PATH [JSON] — one control call; prints the answer, fails on HTTP errors.
devbackend_ctl() {
    local method=$1 path=$2 body=${3:-}
    local opts=(-sS --fail-with-body -X "$method" --max-time "${DEVBACKEND_CTL_TIMEOUT:-120}")
    [ -n "$body" ] && opts+=(-H 'Content-Type: application/json' --data "$body")
    _devbackend_in_ns curl "${opts[@]}" "$DEVBACKEND_CONTROL$path"
}

# devbackend_wait KIND MIN [SECONDS] [extra query] — waits until the count of KIND reaches MIN.
# KIND: status, posts (&view=...), frames, open/opened/attempts/closed (&channel=status|commands, &code=N).
devbackend_wait() {
    local kind=$1 min=$2 secs=${3:-30} extra=${4:-}
    DEVBACKEND_CTL_TIMEOUT=$((secs + 10)) devbackend_ctl GET \
        "/control/wait?kind=$kind&min=$min&timeout=$secs$extra" >/dev/null
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    cmd=${1:-}
    shift || true
    case "$cmd" in
        start)
            devbackend_start "$@"
            cat "$DEVBACKEND_DIR/info.json"
            echo "state dir: $DEVBACKEND_DIR (stop with: $0 stop $DEVBACKEND_DIR)" >&2
            ;;
        stop) devbackend_stop "${1:?state dir}" ;;
        run) exec /usr/bin/python3 "$_DEVBACKEND_TOOLS/devbackend.py" "$@" ;;
        *) echo "usage: $0 start [options] | stop STATE_DIR | run [options]" >&2; exit 2 ;;
    esac
fi
