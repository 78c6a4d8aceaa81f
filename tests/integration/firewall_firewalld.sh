#!/usr/bin/env bash
# The host firewall against the real firewalld in a network namespace, with a
# private D-Bus system bus and a private /run (mount namespace): with the bus
# but no daemon nothing is changed; with firewalld running the port is added
# permanently, the reload applies it, and a second allow adds nothing.
# firewalld comes unpacked (not installed) by scripts/setup.sh; its system
# configuration is a copy of our own per run.
source "$OVRIN_SRC/tests/integration/lib.sh" || exit 1
FWD_ROOT=${OVRIN_FIREWALL_ROOT:-/var/cache/ovrin-tests}/firewalld
[ -x "$FWD_ROOT/usr/sbin/firewalld" ] || fail "firewalld is not unpacked in $FWD_ROOT: run scripts/setup.sh"

NS=fwd-$TAG
netns_add $NS
ip -n $NS link set lo up

mkdir -p $WORK/bin $WORK/sys
cp -a "$FWD_ROOT"/etc/firewalld/. $WORK/sys/
export PY="env PYTHONPATH=$FWD_ROOT/usr/lib/python3/dist-packages /usr/bin/python3"
cat > $WORK/bin/firewall-cmd <<SH
#!/bin/sh
exec $PY $FWD_ROOT/usr/bin/firewall-cmd "\$@"
SH
chmod 755 $WORK/bin/firewall-cmd
cat > $WORK/bus.conf <<'XML'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
XML

# Everything below runs in the namespace with /run of its own, so the bus
# socket and firewalld's run files never meet the host's or another test's.
cat > $WORK/inner.sh <<SH
set -u
mount -t tmpfs tmpfs /run && mkdir -p /run/dbus || exit 10
dbus-daemon --config-file=$WORK/bus.conf --nofork --nopidfile >$WORK/dbus.log 2>&1 &
bus=\$!
for i in \$(seq 1 600); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
world() { env PATH=$WORK/bin:/usr/sbin:/usr/bin:/sbin:/bin OVRIN_FIREWALLD_WORLD=\$1 \
    $OVRIN_BUILD/tests/unit_tandrel_system --gtest_filter=FirewalldWorld.\$2 --gtest_brief=1; }
world stopped NotRunningIsInactive || exit 11
$PY $FWD_ROOT/usr/sbin/firewalld --nofork --nopid --system-config $WORK/sys \
    --default-config $FWD_ROOT/usr/lib/firewalld --log-target console >$WORK/firewalld.log 2>&1 &
fwd=\$!
for i in \$(seq 1 300); do $WORK/bin/firewall-cmd --state >/dev/null 2>&1 && break; sleep 0.2; done
$WORK/bin/firewall-cmd --state >/dev/null 2>&1 || exit 12
world running OpenedOnceThenAlready || exit 13
nft list ruleset >$WORK/ruleset
kill \$fwd; wait \$fwd; kill \$bus
exit 0
SH
rc=0
in_ns $NS unshare --mount --propagation private bash $WORK/inner.sh || rc=$?
case $rc in
    0) ;;
    11) fail "allow with firewalld not running" ;;
    12) tail -20 $WORK/firewalld.log; fail "firewalld did not start" ;;
    13) fail "allow against the running firewalld" ;;
    *) cat $WORK/dbus.log 2>/dev/null; fail "firewalld world ($rc)" ;;
esac
expect_contains "$(cat $WORK/ruleset)" "udp dport 51820 accept" "nft ruleset"
expect_eq "$(grep -c '<port port="51820" protocol="udp"/>' $WORK/sys/zones/public.xml)" 1 "permanent rule"
pass "real firewalld: not running leaves it alone, then the port added once and applied"
