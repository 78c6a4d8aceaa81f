#!/usr/bin/env bash
# The agent package's libraries for x86_64-w64-mingw32, built from Debian's own
# source packages (bookworm) into a prefix kept under /var/cache:
#   prefix=$(bash scripts/mingw_deps.sh)        # prints only the prefix on stdout
#   bash scripts/mingw_deps.sh --check          # checks a prefix made earlier again
# A new prefix is checked at once: tools/mingw_deps, a program that calls into
# each library, is built against it and run under Wine.
# The sources come through apt-get with a private source list and state folder
# (the host's own apt setup is never changed), verified as `apt-get source`
# verifies them: the Release files' signatures against Debian's archive keyring,
# then each file's hash against the signed Sources index. The prefix is named
# by a key made of the source versions, the compiler, this script and the
# toolchain file, so a second run with the same key builds nothing. What was
# used goes to stderr.
#   OVRIN_MINGW_CACHE   the cache folder (/var/cache/ovrin-mingw)
#   OVRIN_MINGW_JOBS    parallel jobs (the processors this process may use)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${OVRIN_MINGW_CACHE:-/var/cache/ovrin-mingw}
jobs=${OVRIN_MINGW_JOBS:-$(nproc)}
triple=x86_64-w64-mingw32
check=0 fresh=0
# The libraries are built without any earlier prefix in sight.
unset OVRIN_MINGW_PREFIX
[ "${1:-}" = --check ] && check=1

# Each package's build function is build_<name with - as _>.
packages=(openssl yaml-cpp miniupnpc libnatpmp)

say() { printf 'mingw-deps: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
for tool in apt-get dpkg-source perl make cmake ninja "$triple-gcc-posix" "$triple-g++-posix"; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/setup.sh"
done

mkdir -p "$cache"
# One run at a time per cache: a second one waits, then finds the prefix made.
exec 9>"$cache/lock"
flock 9

# Private apt world: its own source list, lists, package cache and state.
apt_dir=$cache/apt
mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/state"
cat >"$apt_dir/sources/debian-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt_opts=(-q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources"
  -o Dir::State="$apt_dir/state" -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
  -o Dir::State::status=/var/lib/dpkg/status -o APT::Sandbox::User=root)
# Without the mirror, the lists of the last run still name the versions built then.
if ! apt-get "${apt_opts[@]}" update >"$apt_dir/update.log" 2>&1; then
  say "apt-get update failed (see $apt_dir/update.log); using the lists of the last run"
fi

# The version apt-get source would fetch: the newest of the lists.
declare -A version
for p in "${packages[@]}"; do
  dsc=$(apt-get "${apt_opts[@]}" source --print-uris "$p" 2>/dev/null | grep -o "'[^']*\.dsc'" | tr -d "'" | head -n1)
  [ -n "$dsc" ] || die "no source package $p in the lists (see $apt_dir/update.log)"
  dsc=${dsc##*/}
  dsc=${dsc//%7e/\~}; dsc=${dsc//%7E/\~}; dsc=${dsc//%2b/+}; dsc=${dsc//%2B/+}
  dsc=${dsc%.dsc}
  version[$p]=${dsc#"$p"_}
done

key=$({
  for p in "${packages[@]}"; do echo "$p=${version[$p]}"; done
  "$triple-gcc-posix" --version | head -n1
  cat "$0" "$root/cmake/mingw-w64.cmake" | sha256sum
} | sha256sum | cut -c1-16)
prefix=$cache/$key

for p in "${packages[@]}"; do say "source $p ${version[$p]}"; done

build_openssl() {
  # Static libcrypto and libssl only: no programs, no tests, no loadable
  # modules. The configuration folder is Windows' default, not a path of here.
  env CC="$triple-gcc-posix" AR="$triple-ar" RANLIB="$triple-ranlib" RC="$triple-windres" \
    perl Configure mingw64 no-shared no-module no-tests --prefix="$1" --libdir=lib
  make -j "$jobs" build_libs
  make install_dev
}

cmake_build() {
  local out=$1
  shift
  cmake -S . -B build-mingw -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$out" "$@"
  cmake --build build-mingw -j "$jobs"
  cmake --install build-mingw
}

build_yaml_cpp() {
  cmake_build "$1" -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF
}

build_miniupnpc() {
  cmake_build "$1" -DUPNPC_BUILD_STATIC=ON -DUPNPC_BUILD_SHARED=OFF -DUPNPC_BUILD_TESTS=OFF \
    -DUPNPC_BUILD_SAMPLE=OFF
  # Its own pkg-config file is written for shared builds: a static one with
  # the define its headers need and the system libraries it calls.
  mkdir -p "$1/lib/pkgconfig"
  cat >"$1/lib/pkgconfig/miniupnpc.pc" <<EOF
prefix=$1
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: miniupnpc
Description: UPnP IGD client (static, for Windows)
Version: ${version[miniupnpc]%%-*}
Libs: -L\${libdir} -lminiupnpc -lws2_32 -liphlpapi
Cflags: -I\${includedir} -DMINIUPNP_STATICLIB
EOF
}

build_libnatpmp() {
  # Its Makefile knows no cross build; these are the files and defines of its
  # own MinGW recipe (build.bat). Its header tests WIN32 and STATICLIB, so
  # users get both from natpmp.pc.
  local cc=("$triple-gcc-posix" -O2 -Wall -DWIN32 -DSTATICLIB -DENABLE_STRNATPMPERR)
  "${cc[@]}" -c getgateway.c natpmp.c wingettimeofday.c
  "$triple-ar" rcs libnatpmp.a getgateway.o natpmp.o wingettimeofday.o
  mkdir -p "$1/lib/pkgconfig" "$1/include"
  cp libnatpmp.a "$1/lib/"
  cp natpmp.h declspec.h "$1/include/"
  cat >"$1/lib/pkgconfig/natpmp.pc" <<EOF
prefix=$1
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: natpmp
Description: NAT-PMP client (static, for Windows)
Version: ${version[libnatpmp]%%-*}
Libs: -L\${libdir} -lnatpmp -lws2_32 -liphlpapi
Cflags: -I\${includedir} -DWIN32 -DSTATICLIB
EOF
}

if [ ! -f "$prefix/sources.txt" ]; then
  say "building into $prefix (logs in $cache/work-$key)"
  work=$cache/work-$key
  # sources.txt, written last, marks a finished prefix.
  rm -rf "$work" "$prefix"
  mkdir -p "$work"
  for p in "${packages[@]}"; do
    start=$SECONDS
    log=$work/$p.log
    # Fetches the .dsc and its files, checks them and unpacks with Debian's patches applied:
    # the newest of the lists, the version named above (the lists do not change meanwhile).
    (cd "$work" && apt-get "${apt_opts[@]}" source "$p") >"$log" 2>&1 ||
      { tail -n 30 "$log" >&2; die "fetching $p failed: $log"; }
    dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$p-*" | head -n1)
    (cd "$dir" && "build_${p//-/_}" "$prefix") >>"$log" 2>&1 ||
      { tail -n 30 "$log" >&2; die "building $p failed: $log"; }
    rm -rf "$dir"
    say "built $p ${version[$p]} in $((SECONDS - start)) s"
  done
  rm -rf "$work"
  for p in "${packages[@]}"; do echo "$p ${version[$p]}"; done >"$prefix/sources.txt"
  say "prefix $(du -sh "$prefix" | cut -f1)"
  check=1 fresh=1
fi

# Builds tools/mingw_deps against the prefix, found and linked through the
# toolchain's prefix hook as the agent package finds its libraries, and runs it.
check_prefix() {
  local out status=0
  out=$(mktemp -d)
  if ! { cmake -S "$root/tools/mingw_deps" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DOVRIN_MINGW_PREFIX="$prefix" &&
      cmake --build "$out"; } >"$out/build.log" 2>&1; then
    cat "$out/build.log" >&2
    say "the test program did not build"
    status=1
  elif ! WINEPREFIX=$out/wine-prefix "$root/tools/wine-run.sh" "$out/check.exe" >&2; then
    say "the test program failed under Wine"
    status=1
  fi
  WINEPREFIX=$out/wine-prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$out"
  return $status
}

# Prefixes of other keys (earlier source versions, another version of this
# script) that no run has used for 30 days go; a run that wants one again builds it.
touch "$prefix/sources.txt"
find "$cache" -mindepth 2 -maxdepth 2 -name sources.txt -mtime +30 -printf '%h\n' |
  while read -r old; do [ "$old" = "$prefix" ] || rm -rf "$old"; done

if [ "$check" = 1 ] && ! check_prefix; then
  # A new prefix that fails is not kept: the next run builds it again.
  [ "$fresh" = 1 ] && rm -rf "$prefix"
  exit 1
fi
echo "$prefix"
