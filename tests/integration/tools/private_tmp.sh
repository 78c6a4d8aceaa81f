# Sourced first by a test that needs a /tmp of its own and a private folder for
# root's single-instance socket (/run/ovrin-server): the test runs again inside
# a private mount namespace with an empty /tmp and an empty socket folder. A
# checkout or build folder below /tmp (a clone made there) is bound back into
# the new one, so the test still finds both. The script's arguments go with it.
if [ -z "${OVRIN_PRIVATE_TMP:-}" ]; then
  # The mount point only; what the test puts there stays in its own namespace.
  mkdir -p -m 711 /run/ovrin-server
  exec unshare --mount --propagation private env OVRIN_PRIVATE_TMP=1 bash -c '
    set -e
    mount --bind /tmp /mnt
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t tmpfs -o mode=711 tmpfs /run/ovrin-server
    for d in "$OVRIN_SRC" "$OVRIN_BUILD"; do
      case "$d" in /tmp/*) mkdir -p "$d"; mount --bind "/mnt${d#/tmp}" "$d";; esac
    done
    exec bash "$0" "$@"' "$0" "$@"
fi
