#!/usr/bin/env bash
# The headless product (no Qt) for 64-bit ARM boards, built and tried on this
# amd64 machine without changing it (no foreign architecture, no binfmt):
#   - a Debian 12 root of its own under /var/cache/ovrin-arm64, made once and
#     kept while its package list stays the same: Debian's cross compiler, the
#     :arm64 build dependencies, and qemu-aarch64-static (unpacked only);
#   - the build into build/arm64 (OVRIN_ARM64_BUILD_DIR) inside that root,
#     with the toolchain cmake/aarch64-linux-gnu.cmake;
#   - the agent package's unit tests, each program under qemu-aarch64-static;
#   - the Debian packages (scripts/package.sh inside the root) into
#     build/arm64/packages, lintian-clean;
#   - the emulated notify serving for real (tests/arm64/notify_serving.sh).
# Part of scripts/test.sh. Needs root (mmdebstrap, systemd-nspawn, namespaces).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OVRIN_ARM64_BUILD_DIR:-$root/build/arm64}
cache=${OVRIN_ARM64_CACHE:-/var/cache/ovrin-arm64}
ccache=${OVRIN_ARM64_CCACHE:-$cache/ccache}  # the compiler cache, kept between runs
SUITE=bookworm DEB_SUITE=deb12

PACKAGES=(
  crossbuild-essential-arm64 cmake ninja-build pkg-config ccache file nlohmann-json3-dev
  libboost1.81-dev:arm64 libboost-filesystem1.81-dev:arm64 libyaml-cpp-dev:arm64 libssl-dev:arm64
  libminiupnpc-dev:arm64 libnatpmp-dev:arm64 libspdlog-dev:arm64 libfmt-dev:arm64
  libqrencode-dev:arm64 libpng-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  # the shell modules the unit tests link (the packages carry none of them)
  libcurl4-openssl-dev:arm64 libplist-dev:arm64
)
# The unit test areas of the agent package and what it stands on.
AREAS="base tandrel.settings tandrel.transport tandrel.system tandrel.relay tandrel.runtime tandrel.cli tandrel.qr tandrel.websocket tandrel.wireguard tandrel.upnp tandrel.DDNS"

# As the package test: skipped only where this machine cannot make and enter a root.
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: the arm64 build needs root (mmdebstrap, systemd-nspawn)"; exit 0; fi
for tool in mmdebstrap systemd-nspawn lintian; do
  command -v "$tool" >/dev/null || { echo "arm64: $tool missing: run scripts/setup.sh" >&2; exit 1; }
done

key=$(printf '%s\n' "$SUITE" "${PACKAGES[@]}" | sha256sum | cut -c1-12)
target=$cache/debian12-$key
mkdir -p "$cache" "$ccache"

# The Debian mirrors this machine installs from, as one-line sources.
mirrors() {
  local uri
  for uri in $(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null) \
      $(awk '$1 == "deb" {print $2}' /etc/apt/sources.list 2>/dev/null); do
    case $uri in
      *security*) echo "deb $uri $SUITE-security main" ;;
      *) echo "deb $uri $SUITE main"; echo "deb $uri $SUITE-updates main" ;;
    esac
  done | awk '!seen[$0]++'
}

make_root() {
  local -a sources
  mapfile -t sources < <(mirrors)
  [ ${#sources[@]} -gt 0 ] || sources=("deb http://deb.debian.org/debian $SUITE main")
  rm -rf "$target.new"
  # qemu-user-static is only unpacked: its maintainer scripts would register
  # binfmt handlers, which are the machine's and not the root's.
  mmdebstrap --variant=apt --architectures=amd64,arm64 --include="$(IFS=,; echo "${PACKAGES[*]}")" \
    --customize-hook='cd "$1/tmp" && APT_CONFIG=$MMDEBSTRAP_APT_CONFIG apt-get download -q qemu-user-static >/dev/null &&
      dpkg-deb --fsys-tarfile qemu-user-static_*.deb | tar -x -C "$1" ./usr/bin/qemu-aarch64-static &&
      rm qemu-user-static_*.deb' \
    "$SUITE" "$target.new" "${sources[@]}" >"$cache/mmdebstrap.log" 2>&1 \
    || { tail -20 "$cache/mmdebstrap.log" >&2; return 1; }
  touch "$target.new/.complete"
  mv "$target.new" "$target"
}

# The root: one maker at a time; every run holds its root's lock (shared), so a
# root is removed only when no run uses it.
exec 8>"$cache/make.lock"
flock 8
[ -e "$target/.complete" ] || { echo "arm64: making the Debian 12 root $target"; make_root; }
exec 9>"$target.lock"
flock -s 9
for old in "$cache"/debian12-*; do
  case $old in "$target"|*.lock) continue ;; esac
  ( flock -n -x 7 && rm -rf "$old" "$old.lock" ) 7>"$old.lock" 2>/dev/null || true
done
flock -u 8

# in_root CMD... — CMD inside the root (read-only), with the source tree, the
# build folder and the compiler cache at the paths they have here, and the root
# itself at its own path, so the tests' emulator command is the same inside.
in_root() {
  local name=ovrin-arm64-$$ rc=0 dir
  mkdir -p "$build"
  for dir in "$target" "$root" "$build" /var/cache/ccache; do mkdir -p "$target$dir"; done
  systemd-nspawn -q --register=no --keep-unit -D "$target" --machine="$name" --read-only \
    --console=pipe --timezone=off --tmpfs=/tmp --bind-ro="$target:$target" --bind-ro="$root" --bind="$build" \
    --bind="$ccache:/var/cache/ccache" --setenv=CCACHE_DIR=/var/cache/ccache \
    --setenv=DEB_HOST_ARCH=arm64 --chdir="$build" "$@" </dev/null \
    2> >(grep -v 'Attempted to remove disk file system' >&2) || rc=$?
  rm -rf "/run/systemd/nspawn/propagate/$name"
  return $rc
}

# A build made in another root (an older package list) starts afresh; the
# settings are given at every run, so a new version reaches the packages.
if [ -f "$build/CMakeCache.txt" ] && [ "$(cat "$build/target-root" 2>/dev/null)" != "$target" ]; then
  rm -rf "$build"
fi
mkdir -p "$build"
echo "$target" >"$build/target-root"
version=$(sed -n 's/^project(OvrinServer VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
in_root cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DOVRIN_TARGET_ROOT="$target" \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DOVRIN_BUILD_DESKTOP=OFF -DOVRIN_BUILD_BENCH=OFF \
  -DOVRIN_WITH_LIBSECRET=OFF -DOVRIN_TEST_AREAS="${AREAS// /;}" >/dev/null
in_root cmake --build "$build" -j "$(nproc)"
echo "arm64: built at $SECONDS s"

# The unit tests run here, not in the root: their peers (Python test servers,
# wg, ip) are this machine's, and an emulated program starts them natively.
status=0
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600 >"$build/ctest.log" 2>&1 || status=1
grep -E '^[0-9]+% tests passed|\*\*\*Failed|\*\*\*Timeout|Not Run' "$build/ctest.log" || true
[ $status -eq 0 ] || { grep -B2 -A30 -E '\*\*\*Failed|\*\*\*Timeout' "$build/ctest.log" | head -120; }
echo "arm64: unit tests done at $SECONDS s"

# The packages, made as on amd64 but inside the root (dpkg-shlibdeps reads the
# :arm64 libraries' symbols there).
in_root env OVRIN_BUILD_DIR="$build" OVRIN_PACKAGE_DIR="$build/packages" bash "$root/scripts/package.sh"
lint=$(lintian --fail-on error,warning "$build/packages"/*.deb 2>&1) || { echo "$lint"; echo "arm64: lintian"; status=1; }
for deb in "$build/packages"/*.deb; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  [ "$arch" = arm64 ] || { echo "arm64: $deb is for $arch"; status=1; }
done
# The packaged programs (stripped, their debug sections moved out) still run.
unpacked=$(mktemp -d)
dpkg-deb -x "$build/packages/ovrin_$version~${DEB_SUITE}_arm64.deb" "$unpacked" || status=1
for prog in "$unpacked"/usr/bin/*; do
  said=$("$target/usr/bin/qemu-aarch64-static" -L "$target" "$prog" --version 2>&1) || true
  [ "$said" = "$version" ] || { echo "arm64: packaged ${prog##*/} --version said: $said"; status=1; }
done
rm -rf "$unpacked"
echo "arm64: packages done at $SECONDS s"

OVRIN_SRC=$root OVRIN_ARM64_BUILD=$build OVRIN_ARM64_ROOT=$target \
  bash "$root/tests/arm64/notify_serving.sh" || status=1
exit $status
