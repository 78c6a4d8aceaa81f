#!/usr/bin/env bash
# The host firewall against the real ufw in a network namespace: inactive ufw
# changes nothing; once enabled, the WireGuard port is opened with one named
# rule that reaches iptables, and a second allow adds no other.
# ufw comes unpacked (not installed) by scripts/setup.sh; each run works on its
# own copy, so its rules and its enabled flag never reach the host.
source "$OVRIN_SRC/tests/integration/lib.sh" || exit 1
UFW_ROOT=${OVRIN_FIREWALL_ROOT:-/var/cache/ovrin-tests}/ufw
[ -x "$UFW_ROOT/usr/sbin/ufw" ] || fail "ufw is not unpacked in $UFW_ROOT: run scripts/setup.sh"

NS=fw-$TAG
netns_add $NS
ip -n $NS link set lo up

# ufw's files as its package scripts would lay them out, in a copy of our own.
R=$WORK/ufw
cp -a "$UFW_ROOT" "$R"
cp "$R"/usr/share/ufw/*.rules "$R"/usr/share/ufw/ufw.conf "$R"/etc/ufw/
sed -i 's|^IPT_SYSCTL=.*|IPT_SYSCTL=|' "$R"/etc/default/ufw   # leave kernel settings alone
mkdir -p $WORK/bin
cat > $WORK/bin/ufw <<SH
#!/bin/sh
PYTHONPATH=$R/usr/lib/python3/dist-packages exec /usr/bin/python3 $R/usr/sbin/ufw --rootdir=$R --datadir=$R "\$@"
SH
chmod 755 $WORK/bin/ufw
PATH_NS=$WORK/bin:/usr/sbin:/usr/bin:/sbin:/bin

in_ns $NS env PATH=$PATH_NS OVRIN_UFW_WORLD=1 $OVRIN_BUILD/tests/unit_tandrel_system \
    --gtest_filter='UfwWorld.*' --gtest_brief=1 || fail "allow against the real ufw"

status=$(in_ns $NS env PATH=$PATH_NS ufw status 2>/dev/null)
expect_contains "$status" "51820/udp                  ALLOW       Anywhere                   # Ovrin WireGuard" "ufw status"
expect_eq "$(echo "$status" | grep '^51820/udp ' | grep -vc '(v6)')" 1 "IPv4 rules for 51820/udp"
expect_eq "$(in_ns $NS iptables -S ufw-user-input | grep -c -- '--dport 51820 ')" 1 "iptables rules for 51820"
pass "real ufw: inactive leaves it alone, then one named rule, then already open"
