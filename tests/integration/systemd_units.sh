#!/usr/bin/env bash
# The shipped units (headless and desktop) pass systemd's own checker, installed by the build's install
# rules into a pretend root together with the programs they run.
source "$OVRIN_SRC/tests/integration/lib.sh"

if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze missing (package systemd)" >&2
    exit 1
fi
root="$WORK/root"
mkdir -p "$root/usr/lib/systemd" "$root/etc/systemd/system"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
cmake --install "$OVRIN_BUILD" --prefix "$root/usr" >"$WORK/install.log" || { cat "$WORK/install.log"; exit 1; }

units=("$OVRIN_SRC"/packaging/systemd/*.service)
# The desktop program's agent unit, when the desktop program is built.
[ -x "$BIN/ovrin-server" ] && units+=("$OVRIN_SRC"/packaging/desktop/*.service)
status=0
for unit in "${units[@]}"; do
    name=$(basename "$unit")
    # The checker reports unknown keys and bad values as warnings with status 0:
    # any output at all is a failure.
    [ -f "$root/usr/lib/systemd/system/$name" ] || { echo "$name not installed"; status=1; }
    out=$(systemd-analyze verify --root="$root" "$name" 2>&1) || { echo "$name: status $?"; status=1; }
    if [ -n "$out" ]; then
        echo "$name: $out"
        status=1
    fi
done
[ -e "$OVRIN_SRC/packaging/systemd/ovrin-upnp.service" ] && [ -e "$OVRIN_SRC/packaging/systemd/ovrin-notify.service" ] || status=1
exit $status
