#!/usr/bin/env bash
# One desktop copy per machine, with real programs: a later copy started without
# rights asks the running (root) copy to come forward and ends with 0 before it
# tries any elevation; after a copy was killed with SIGKILL, leaving its socket
# behind, the next copy starts and listens normally. Another local user
# (`nobody`) cannot take the socket's name first, and its requests are ignored.
# Root's socket folder is fixed (/run/ovrin-server), so the test runs with a
# private one and a private /tmp.
source "$(dirname "$0")/tools/private_tmp.sh"
source "$OVRIN_SRC/tests/integration/lib.sh"
command -v setpriv >/dev/null || fail "setpriv missing (util-linux)"

chmod 755 "$WORK"
app=$WORK/app
mkdir -p "$app" "$WORK/stub"
cp "$OVRIN_BUILD/bin/ovrin-server" "$app/ovrin-server"
printf '[agent]\ndata_dir = %s\n' "$WORK/data" >"$app/config.ini"
# pkexec stand-in: records that an elevation was tried, and fails like a cancelled prompt.
mkdir -m 1777 "$WORK/rec"
cat >"$WORK/stub/pkexec" <<STUB
#!/bin/sh
echo "\$*" >>"$WORK/rec/pkexec"
exit 126
STUB
chmod 755 "$WORK/stub/pkexec"
sock=/run/ovrin-server/net.ovrin.server.gui
export QT_QPA_PLATFORM=offscreen

# The root copies run as if elevated by nobody, who may then bring them forward.
nobody_uid=$(id -u nobody)
desktop() {  # desktop NAME: a root desktop copy in the background, its stderr in NAME.err
  PKEXEC_UID=$nobody_uid "$app/ovrin-server" --no-admin >/dev/null 2>"$WORK/$1.err" &
  pid=$!
  track_pid $pid
  wait_for 60 grep -q "INFO main: Ovrin Server en Linux" "$WORK/$1.err" || fail "$1 did not start: $(cat "$WORK/$1.err")"
}
as_user() {  # a copy without rights and without --no-admin, so it would ask pkexec
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$WORK" PATH="$WORK/stub:$PATH" \
    timeout 30 "$app/ovrin-server" "$@"
}
squat() {  # squat PATH: nobody listens there, counting connections in PATH.got
  setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(8)
while True:
    c, _ = s.accept(); open(sys.argv[1] + ".got", "a").write("x"); c.close()' "$1" &
  track_pid $!
  wait_for 60 test -S "$1" || fail "the squatter did not listen at $1"
}
answers() { /usr/bin/python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$sock"; }

# Control: with nobody listening, a copy without rights does try to elevate.
as_user >/dev/null 2>"$WORK/control.err" &
control=$!
track_pid $control
wait_for 60 test -s "$WORK/rec/pkexec" || fail "the copy without rights never tried pkexec: $(cat "$WORK/control.err")"
kill $control; wait $control 2>/dev/null || true
rm "$WORK/rec/pkexec"
pass "a copy without rights alone asks for elevation"

# Squatters: nobody listens at the old shared name in /tmp, and in the folder a
# user without a runtime folder (daemon) would use, made before that user.
squat /tmp/net.ovrin.server.gui
daemon_uid=$(id -u daemon)
setpriv --reuid=nobody --regid=nogroup --clear-groups mkdir -m 700 /tmp/net.ovrin.server-$daemon_uid
chmod 777 /tmp/net.ovrin.server-$daemon_uid  # so that nobody's socket there can be reached
squat /tmp/net.ovrin.server-$daemon_uid/net.ovrin.server.gui
desktop squatted
wait_for 60 answers || fail "the root copy does not listen beside a squatter"
kill "$pid"; wait "$pid" 2>/dev/null || true
set +e
setpriv --reuid=daemon --regid=daemon --clear-groups env -u XDG_RUNTIME_DIR HOME="$WORK" QT_QPA_PLATFORM=offscreen \
  timeout 20 "$app/ovrin-server" --no-admin >/dev/null 2>"$WORK/daemon.err"
set -e
grep -q "Ovrin Server en Linux" "$WORK/daemon.err" || fail "daemon's copy handed over to the squatter: $(cat "$WORK/daemon.err")"
grep -q "sin aviso de instancia única: .*net.ovrin.server-$daemon_uid" "$WORK/daemon.err" ||
  fail "daemon's copy listened in the squatted folder: $(cat "$WORK/daemon.err")"
[ -e /tmp/net.ovrin.server.gui.got ] && fail "a copy talked to the squatter in /tmp"
pass "a squatter of another user neither takes over a copy nor gives it a folder"

# A running root copy; a copy without rights hands over to it.
desktop first
first=$pid
wait_for 60 answers || fail "the first copy does not listen"
set +e; err=$(as_user 2>&1); rc=$?; set -e
expect_eq "$rc" 0 "exit status of the later copy"
[ -e "$WORK/rec/pkexec" ] && fail "the later copy tried to elevate: $(cat "$WORK/rec/pkexec")"
case "$err" in *"Ovrin Server en"*) fail "the later copy went on starting: $err";; esac
wait_for 60 grep -q 'INFO single_instance: se ha vuelto a abrir la app: se muestra la ventana abierta' "$WORK/first.err" ||
  fail "the first copy was not asked to come forward: $(cat "$WORK/first.err")"
kill -0 "$first" || fail "the first copy ended"
pass "a copy without rights brings the root copy forward and ends with 0, no elevation"

# A user who did not elevate it may connect, but is not obeyed.
shown=$(grep -c "se ha vuelto a abrir la app" "$WORK/first.err")
setpriv --reuid=daemon --regid=daemon --clear-groups /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
try:
    s.sendall(b"show\n")
except (BrokenPipeError, ConnectionResetError):
    pass  # the copy may drop a stranger before the request is written
s.close()' "$sock"
wait_for 60 grep -q "aviso de otro usuario (uid $daemon_uid): se ignora" "$WORK/first.err" ||
  fail "the request of another user was not refused: $(cat "$WORK/first.err")"
n=$(grep -c "se ha vuelto a abrir la app" "$WORK/first.err") || true
[ "$n" = "$shown" ] || fail "the window came forward $n times: $(cat "$WORK/first.err")"
pass "a request of another user is ignored"

# Killed without a chance to clean up: the socket file stays behind.
kill -9 "$first"
wait "$first" 2>/dev/null || true
test -S "$sock" || fail "no socket file left behind by the killed copy"
answers 2>/dev/null && fail "the killed copy's socket still answers"
desktop second
grep -q 'sin aviso de instancia única' "$WORK/second.err" && fail "the new copy could not listen: $(cat "$WORK/second.err")"
wait_for 60 answers || fail "the new copy does not listen"
set +e; "$app/ovrin-server" --no-admin >/dev/null 2>&1; rc=$?; set -e
expect_eq "$rc" 0 "exit status of a copy started next to the new one"
wait_for 60 grep -q 'se ha vuelto a abrir la app' "$WORK/second.err" || fail "the new copy got no request"
pass "after a SIGKILL the next copy replaces the stale socket and takes requests"
