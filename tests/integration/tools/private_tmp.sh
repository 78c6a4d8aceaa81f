# Sourced first, before lib.sh, by tests of fixed paths in /tmp (the
# single-instance socket /tmp/net.ovrin.server.gui): the test runs again in a
# private mount namespace with a /tmp of its own, so copies of the program in
# other tests or checkouts on this machine never meet it there. A checkout or
# build folder below /tmp (a clone made there) is bound back into the new one.
if [ -z "${OVRIN_PRIVATE_TMP:-}" ]; then
  exec unshare --mount --propagation private env OVRIN_PRIVATE_TMP=1 bash -c '
    set -e
    mount --bind /tmp /mnt
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    for d in "$OVRIN_SRC" "$OVRIN_BUILD"; do
      case "$d" in /tmp/*) mkdir -p "$d"; mount --bind "/mnt${d#/tmp}" "$d";; esac
    done
    exec bash "$0"' "$0"
fi
