#!/usr/bin/env bash
# Builds the Debian packages into build/packages/ (or OVRIN_PACKAGE_DIR):
#   ovrin_<version>_<arch>.deb         headless tools and their systemd units
#   ovrin-server_<version>_<arch>.deb  desktop program, assets, menu entry, agent unit
# and a -dbgsym package with the debug symbols of each; the version carries the
# Debian release built on (3.0.3~deb12). The build is the usual one
# (scripts/build.sh); OVRIN_PACKAGE_RELEASE=N adds a Debian revision
# (3.0.3~deb12-N) for a rebuild that must install over the previous one. Another
# release's set: scripts/package_in_root.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OVRIN_BUILD_DIR:-$root/build}
out=${OVRIN_PACKAGE_DIR:-$build/packages}

bash "$root/scripts/build.sh" >/dev/null
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/*.deb "$out"/*.ddeb
args=(-G DEB -B "$out")
[ -n "${OVRIN_PACKAGE_RELEASE:-}" ] && args+=(-D "CPACK_DEBIAN_PACKAGE_RELEASE=$OVRIN_PACKAGE_RELEASE")
log=$(mktemp)
(cd "$build" && cpack "${args[@]}" >"$log" 2>&1) || { cat "$log" >&2; rm -f "$log"; exit 1; }
rm -f "$log"

# CPack's debug packages list their files under its staging folder in md5sums,
# carry no copyright and end in .ddeb: rebuilt here as Debian makes them, with
# the documentation folder pointing at the main package's.
for ddeb in "$out"/*.ddeb; do
    [ -e "$ddeb" ] || continue
    tree=$(mktemp -d "$out/dbgsym-XXXX")
    dpkg-deb -R "$ddeb" "$tree"
    pkg=$(sed -n 's/^Package: //p' "$tree/DEBIAN/control")
    main=${pkg%-dbgsym}
    mkdir -p "$tree/usr/share/doc"
    ln -s "$main" "$tree/usr/share/doc/$pkg"
    find "$tree/usr/lib/debug" -type f -exec chmod 0644 {} +
    (cd "$tree" && find usr -type f | sort | xargs -r md5sum) >"$tree/DEBIAN/md5sums"
    dpkg-deb --root-owner-group -Zgzip -b "$tree" "${ddeb%.ddeb}.deb" >/dev/null
    rm -rf "$tree" "$ddeb"
done
rm -rf "$out/_CPack_Packages"

for deb in "$out"/*.deb; do
    printf '%s  %s\n' "$(du -h "$deb" | cut -f1)" "$deb"
done
