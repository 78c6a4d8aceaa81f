#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh) inside a root of a Debian
# suite, so that they link against that suite's libraries and carry its name
# in their version (3.0.3~deb13):
#   package_in_root.sh SUITE OUT [REVISION:OUT]...
# puts the packages into OUT, and for each REVISION:OUT a rebuild with that
# Debian revision (3.0.3~deb13-2) into its own folder. SUITE is bookworm or
# trixie. Needs root (mmdebstrap, systemd-nspawn).
#
# The root holds what scripts/setup.sh lists for building the packages on that
# suite, and ccache; it is made once and kept in $OVRIN_CONTAINER_CACHE
# (/var/cache/ovrin-tests) under a name that changes with that list, so a new
# list makes a new root. It is mounted read-only; the sources are seen as /src,
# and the build folder is new for every call (a kept one could take another
# checkout's older files for up to date) and removed after it. Compiles go
# through ccache, whose cache is kept beside the root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 SUITE OUT [REVISION:OUT]..." >&2; exit 2; }
suite=$1 out=$2
shift 2
cache=${OVRIN_CONTAINER_CACHE:-/var/cache/ovrin-tests}

packages=$(OVRIN_SUITE=$suite bash "$root/scripts/setup.sh" --print-package-build)
packages="$packages ccache"
key=$(echo "$packages" | sha256sum | cut -c1-12)
tree=$cache/$suite-build-$key
mkdir -p "$cache"

# One builder of the root at a time; the others wait and use it.
(
    flock 9
    [ -e "$tree/.complete" ] && exit 0
    rm -rf "$tree.new"
    echo "package_in_root: making the $suite root for building ($packages)"
    log=$(mktemp)
    mmdebstrap --variant=minbase --include="${packages// /,}" "$suite" "$tree.new" "$(bash "$root/scripts/debian_mirror.sh")" >"$log" 2>&1 \
        || { tail -30 "$log" >&2; rm -f "$log"; exit 1; }
    rm -f "$log"
    touch "$tree.new/.complete"
    mv "$tree.new" "$tree"
) 9>"$cache/$suite-build.lock"

# Build folders of calls that were killed before they could remove theirs
# (no build takes a day).
find "$cache" -maxdepth 1 -name "$suite-build-tree.*" -mmin +1440 -exec rm -rf {} +
build=$(mktemp -d "$cache/$suite-build-tree.XXXXXX")
trap 'rm -rf "$build"' EXIT
mkdir -p "$cache/$suite-ccache" "$out"
binds=(--bind-ro="$root:/src" --bind="$build:/build" --bind="$cache/$suite-ccache:/ccache" --bind="$(cd "$out" && pwd):/out/0")
script='set -e
ccache -M 3G >/dev/null
cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DOVRIN_BUILD_TESTS=OFF -DOVRIN_BUILD_BENCH=OFF >/dev/null
cmake --build /build -- --quiet  # what fails, and warnings: package.sh builds silently
OVRIN_BUILD_DIR=/build OVRIN_PACKAGE_DIR=/out/0 bash /src/scripts/package.sh
'
n=0
for rebuild in "$@"; do
    n=$((n + 1))
    rev=${rebuild%%:*} dir=${rebuild#*:}
    [[ $rev =~ ^[0-9]+$ ]] || { echo "package_in_root: bad revision in '$rebuild'" >&2; exit 2; }
    mkdir -p "$dir"
    binds+=(--bind="$(cd "$dir" && pwd):/out/$n")
    script+="OVRIN_BUILD_DIR=/build OVRIN_PACKAGE_DIR=/out/$n OVRIN_PACKAGE_RELEASE=$rev bash /src/scripts/package.sh
"
done
for dir in src build ccache $(seq -f 'out/%g' 0 "$n"); do mkdir -p "$tree/$dir"; done  # mount points
machine=ovrin-build-$$
rc=0
systemd-nspawn -q --register=no --keep-unit -D "$tree" --machine="$machine" --read-only --tmpfs=/tmp \
    "${binds[@]}" --setenv=CCACHE_DIR=/ccache --setenv=HOME=/tmp --setenv=LC_ALL=C.UTF-8 \
    bash -c "$script" </dev/null || rc=$?
rm -rf "/run/systemd/nspawn/propagate/$machine" 2>/dev/null
exit $rc
