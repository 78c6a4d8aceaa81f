#!/usr/bin/env bash
# Installs every build and test dependency from the packages of this machine's
# Debian suite: Debian 12 (bookworm) or Debian 13 (trixie); OVRIN_SUITE names
# another one. Idempotent: on a machine that already has everything it only
# checks and returns.
#   setup.sh --print-package-build   prints (and installs nothing) what building
#                                    the Debian packages needs on the suite
set -euo pipefail

suite=${OVRIN_SUITE:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")}
case $suite in
  bookworm) BOOST=1.81 CLANG_RT=libclang-rt-14-dev ;;
  trixie) BOOST=1.83 CLANG_RT=libclang-rt-19-dev ;;
  *) echo "setup: no package names for Debian '$suite' (bookworm or trixie)" >&2; exit 1 ;;
esac

# Building the programs and the Debian packages (scripts/package.sh): all a
# root of the suite needs to make them.
PACKAGE_BUILD=(
  cmake g++ ninja-build pkg-config
  libboost$BOOST-dev libboost-filesystem$BOOST-dev
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libssl-dev
  libminiupnpc-dev libnatpmp-dev libspdlog-dev libfmt-dev libsecret-1-dev libplist-dev
  qt6-base-dev qt6-svg-dev
  # QR codes of client configurations (`ovrin qr`, the desktop's QR dialog)
  libqrencode-dev libpng-dev
  # CPack's DEB generator: dpkg-shlibdeps, and file to tell programs apart
  dpkg-dev file
)
if [ "${1:-}" = --print-package-build ]; then echo "${PACKAGE_BUILD[*]}"; exit 0; fi

PACKAGES=(
  "${PACKAGE_BUILD[@]}"
  # the rest of the build: git, the unit tests' GoogleTest, and the compiler
  # cache the test run keeps between runs
  git libgtest-dev libgmock-dev ccache
  # fuzz targets: clang with its sanitizer and libFuzzer runtimes (only recommended by clang)
  clang $CLANG_RT
  # the Windows build (scripts/windows.sh): MinGW-w64 with C++ threads, GoogleTest's
  # sources, and Wine to run its tests
  g++-mingw-w64-x86-64-posix googletest wine64
  # test peers
  wireguard-tools wireguard-go iptables nftables iproute2 iputils-ping
  conntrack miniupnpd-nftables miniupnpc dnsmasq-base python3 python3-aiohttp python3-aiosmtpd
  openssl xvfb fonts-open-sans procps util-linux systemd
  # desktop tests: a system tray host on the Xvfb display; typing into and
  # closing the real program's windows
  trayer xdotool python3-xlib
  # reads the QR codes back in the tests
  zbar-tools
  # the sign-in window benchmark reads the display back with Xlib
  libx11-dev
  # desktop assets (scripts/assets.sh): WOFF fonts into TTF
  python3-fonttools
  gnome-keyring dbus-daemon python3-dbus python3-gi gir1.2-glib-2.0
  # development backend (tools/devbackend.py) and its shell helper
  python3-cryptography curl jq
  # the Debian packages' checks, and the booted Debian roots they are built and tried in
  lintian mmdebstrap systemd-container
)

# The firewall tests run the real ufw and firewalld inside network namespaces.
# They are only unpacked, never installed: a firewall tool on the host's PATH
# would be found by every other test that asks which firewall manages the
# machine. firewalld's Python libraries come unpacked with it; the D-Bus and
# GObject bindings it also needs are ordinary packages (test peers above).
FIREWALL_ROOT=${OVRIN_FIREWALL_ROOT:-/var/cache/ovrin-tests}
unpack() { # unpack DIR FILE-THAT-SAYS-DONE PACKAGE...
  local dir=$FIREWALL_ROOT/$1 done=$2 tmp
  shift 2
  [ -e "$dir/$done" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: $* for the firewall tests not unpacked in $dir (needs root)" >&2
    return 0
  fi
  tmp=$(mktemp -d)
  if (cd "$tmp" && { apt-get download "$@" >/dev/null 2>&1 || { apt-get update -qq && apt-get download "$@" >/dev/null; }; }); then
    mkdir -p "$dir"
    for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
  fi
  rm -rf "$tmp"
}
unpack_firewalls() {
  unpack ufw usr/sbin/ufw ufw
  unpack firewalld usr/sbin/firewalld firewalld python3-firewall python3-nftables
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# scripts/assets.sh fetches with npm; where node came without it, Debian's npm brings it.
command -v npm >/dev/null 2>&1 || missing+=(npm)
# Icons and fonts of the desktop program, from npm at pinned versions.
fetch_assets() { bash "$(dirname "$0")/assets.sh"; }
if [ ${#missing[@]} -eq 0 ]; then unpack_firewalls; fetch_assets; exit 0; fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# miniupnpd asks debconf questions on install; answer them off-line.
apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-confdef \
  -o Dpkg::Options::=--force-confold "${missing[@]}" >/dev/null
# Keep the daemons we install for tests from running on the host itself.
for svc in miniupnpd; do
  if command -v service >/dev/null 2>&1; then service "$svc" stop >/dev/null 2>&1 || true; fi
done
unpack_firewalls
fetch_assets
echo "setup: done"
