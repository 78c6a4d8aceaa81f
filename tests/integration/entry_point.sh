#!/usr/bin/env bash
# The program's run modes from the outside: options, exit codes, log lines on
# standard error and in ovrin-server.log. config.ini is read beside the
# executable, so each case runs a copy of the program in its own folder. The
# desktop cases meet at root's fixed single-instance socket: the test runs
# with a private socket folder and /tmp.
source "$(dirname "$0")/tools/private_tmp.sh"
source "$OVRIN_SRC/tests/integration/lib.sh"

app=$WORK/app
mkdir -p "$app"
cp "$OVRIN_BUILD/bin/ovrin-server" "$app/ovrin-server"
data=$WORK/data
printf '[agent]\ndata_dir = %s\n' "$data" > "$app/config.ini"
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3}'
no_creds='No hay credenciales guardadas: abre la app e inicia sesion una vez.'

run_app() {  # run_app ARGS... -> sets rc, err
  set +e
  # the uninstall mode turns start at boot off and removes the /etc/wireguard link
  err=$(private_etc "$app/ovrin-server" "$@" 2>&1 >/dev/null)
  rc=$?
  set -e
}

# Headless agent with an empty data directory: nothing to serve.
run_app --agent
expect_eq "$rc" 2 "exit status of --agent without credentials"
grep -Eq "^$stamp INFO main: Agente de Ovrin Server en Linux \(sin interfaz\)$" <<<"$err" || fail "start line: $err"
grep -Eq "^$stamp ERROR agent_service: $no_creds$" <<<"$err" || fail "error line on stderr: $err"
[ -f "$data/ovrin-server.log" ] || fail "no log file in the data directory"
grep -Eq "^$stamp ERROR agent_service: $no_creds$" "$data/ovrin-server.log" || fail "error line not in the log file"
expect_eq "$(stat -c %a "$data")" 700 "rights of the data directory it created"
pass "--agent without credentials exits 2 and logs to stderr and file"

# Credentials without an e-mail are no credentials.
printf 'device_token: abc\nemail: ""\n' > "$data/agent.yaml"
run_app --agent
expect_eq "$rc" 2 "exit status with an incomplete agent.yaml"
rm "$data/agent.yaml"
pass "incomplete agent.yaml counts as none"

# The log appends: two runs, two start lines.
expect_eq "$(grep -c 'Agente de Ovrin Server' "$data/ovrin-server.log")" 2 "start lines after two runs"

# Uninstall wins over the agent, wherever the options stand.
for args in "--agent --desinstalar" "--desinstalar --agent" "--desinstalar"; do
  # shellcheck disable=SC2086
  run_app $args
  expect_eq "$rc" 0 "exit status of $args"
  grep -Eq "^$stamp INFO main: Desinstalando Ovrin Server en Linux$" <<<"$err" || fail "$args: $err"
  case "$err" in *"Agente de Ovrin"*) fail "$args ran the agent: $err";; esac
done
pass "--desinstalar takes precedence over --agent"

# A log file that cannot be created leaves standard error alone.
printf 'not a folder' > "$WORK/blocker"
printf '[agent]\ndata_dir = %s\n' "$WORK/blocker/data" > "$app/config.ini"
run_app --agent
expect_eq "$rc" 2 "exit status without a usable data directory"
expect_contains "$err" "$no_creds" "stderr without a log file"
pass "unwritable data directory logs to stderr only"

# An unparsable config.ini stops every mode with status 1 and the reason.
printf 'timeout = 3\n[backend]\n' > "$app/config.ini"
for args in "--agent" "--desinstalar"; do
  run_app $args
  expect_eq "$rc" 1 "exit status of $args with a broken config.ini"
  expect_contains "$err" "config.ini, line 1: no section header" "stderr"
done
pass "unparsable config.ini exits 1 with the error on stderr"

# A running desktop copy (here a stand-in listening on the single-instance
# socket) is asked to come forward; the agent mode never asks.
printf '[agent]\ndata_dir = %s\n' "$data" > "$app/config.ini"

# Without a display the desktop mode ends with 1 and one line that says what
# to run instead, never with Qt's abort.
set +e
err=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$app/ovrin-server" --no-admin 2>&1 >/dev/null)
rc=$?
set -e
expect_eq "$rc" 1 "exit status of the desktop mode without a display"
expect_eq "$(wc -l <<<"$err")" 1 "lines on stderr without a display: $err"
expect_contains "$err" "--agent" "the line without a display"
pass "desktop mode without a display exits 1 with one line"

sock=/run/ovrin-server/net.ovrin.server.gui
/usr/bin/python3 - "$sock" "$WORK/got" <<'PY' &
import os, socket, sys
path, out = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(4)
try:
    while True:  # until the test ends it
        c, _ = s.accept()
        data = c.recv(64)
        with open(out, "ab") as f:
            f.write(data)
        c.close()
finally:
    os.unlink(path)
PY
standin=$!
track_pid $standin
wait_for 60 test -S "$sock" || fail "stand-in listener did not start"

run_app --agent
expect_eq "$rc" 2 "agent with a desktop copy running"
[ -s "$WORK/got" ] && fail "the agent mode contacted the desktop copy"

run_app --no-admin
expect_eq "$rc" 0 "second desktop start"
wait_for 60 test -s "$WORK/got" || fail "the running copy got no message"
expect_eq "$(cat "$WORK/got")" "show" "message sent to the running copy"
case "$err" in *"Ovrin Server en"*) fail "the second copy went on starting: $err";; esac
pass "second desktop start hands over to the running copy and exits 0"

# The real thing: a desktop copy (offscreen) listens, a later copy hands over.
kill "$standin" 2>/dev/null || true
wait "$standin" 2>/dev/null || true
rm -f "$sock"
# Qt's runtime folder inside the test's own, not a runtime-root left in /tmp.
mkdir -m 700 "$WORK/run"
XDG_RUNTIME_DIR=$WORK/run QT_QPA_PLATFORM=offscreen LC_ALL= LANG=gl_ES.UTF-8 "$app/ovrin-server" --no-admin \
    >/dev/null 2>"$WORK/desktop.err" &
desktop=$!
track_pid $desktop
wait_for 60 grep -q 'INFO main: Ovrin Server en Linux, admin=True, idioma=gl' "$WORK/desktop.err" ||
  fail "desktop start line: $(cat "$WORK/desktop.err")"
wait_for 60 test -S "$sock" || fail "the desktop copy does not listen"
run_app --no-admin
expect_eq "$rc" 0 "start while the desktop copy runs"
wait_for 60 grep -q 'INFO single_instance: se ha vuelto a abrir la app: se muestra la ventana abierta' "$WORK/desktop.err" ||
  fail "the running copy was not asked to show itself: $(cat "$WORK/desktop.err")"
kill -0 "$desktop" || fail "the desktop copy ended"
pass "desktop copy listens and is brought forward by a later start"
