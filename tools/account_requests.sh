#!/usr/bin/env bash
# Records every account API request the desktop's session and the setup command
# send, for comparing two builds: runs the account client's backend tests
# (unit_shell_auth DevBackend.*) and the setup command's (unit_setup
# SetupAgainstBackend.*) against the development backend with its request log
# on, then writes OUTDIR/{desktop,setup}.txt (every header line) and
# OUTDIR/{desktop,setup}.api.txt (without the transport's own lines) through
# tools/account_requests.py.
#
#   tools/account_requests.sh BUILD_DIR OUTDIR
#   diff -r OUTDIR_BEFORE OUTDIR_AFTER
set -u
build=$(cd "$1" && pwd)
out=$2
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/*.jsonl "$out"/*.txt
WORK=$(mktemp -d /tmp/account-requests-XXXX)
trap 'devbackend_stop; rm -rf "$WORK"' EXIT
source "$src/tools/devbackend.sh"
devbackend_start --request-log "$out/desktop.jsonl" >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Other test CA" \
    -keyout "$WORK/other-ca.key" -out "$WORK/other-ca.pem" >/dev/null 2>&1
rc=0
OVRIN_DEVBACKEND_URL=$DEVBACKEND_URL OVRIN_DEVBACKEND_CONTROL=$DEVBACKEND_CONTROL \
    OVRIN_DEVBACKEND_CA=$DEVBACKEND_CA OVRIN_WRONG_CA=$WORK/other-ca.pem \
    "$build/tests/unit_shell_auth" --gtest_filter='DevBackend.*' >"$out/desktop.out" 2>&1 || { echo "unit_shell_auth failed: $out/desktop.out"; rc=1; }
devbackend_stop
OVRIN_DEVBACKEND_REQUEST_LOG="$out/setup.jsonl" "$build/tests/unit_setup" --gtest_filter='SetupAgainstBackend.*' \
    >"$out/setup.out" 2>&1 || { echo "unit_setup failed: $out/setup.out"; rc=1; }
for f in desktop setup; do
    /usr/bin/python3 "$src/tools/account_requests.py" "$out/$f.jsonl" --transport >"$out/$f.txt"
    /usr/bin/python3 "$src/tools/account_requests.py" "$out/$f.jsonl" >"$out/$f.api.txt"
done
exit $rc
