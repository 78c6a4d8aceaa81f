#!/usr/bin/env bash
# Prints the Debian mirror this machine installs from (for roots made with mmdebstrap).
uri=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -1)
[ -n "$uri" ] || uri=$(awk '$1 == "deb" && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
echo "${uri:-http://deb.debian.org/debian}"
