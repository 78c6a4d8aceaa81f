#!/usr/bin/env bash
# The saved session in a real Secret Service: a private session bus with
# gnome-keyring, the unit test's round trip run inside it. Without a bus the
# same test binary must find no store at once (covered by the unit suite).
# gnome-keyring-daemon leaves by itself when its session bus goes away.
source "$OVRIN_SRC/tests/integration/lib.sh"

command -v dbus-run-session >/dev/null || fail "dbus-run-session missing (scripts/setup.sh)"
command -v gnome-keyring-daemon >/dev/null || fail "gnome-keyring-daemon missing (scripts/setup.sh)"

export HOME="$WORK/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_RUNTIME_DIR="$WORK/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

out=$(timeout 60 dbus-run-session -- sh -c '
  echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec env OVRIN_EXPECT_KEYRING=1 "$0" --gtest_filter=SessionStore.SystemStoreRoundTrip 2>&1' \
  "$OVRIN_BUILD/tests/unit_shell_auth") || { echo "$out"; fail "round trip in the Secret Service"; }
expect_contains "$out" "[  PASSED  ] 1 test" "gtest output"
pass "refresh token kept in the Secret Service, session.json holds null, clear removes the entry"
