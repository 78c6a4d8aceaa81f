#!/usr/bin/env bash
# The Debian packages built in a Debian 13 (trixie) root, proven in a booted
# Debian 13 the way debian_packages.sh proves the Debian 12 ones.
exec bash "$OVRIN_SRC/tests/integration/debian_packages.sh" trixie
