# Shared by the tool stubs: where they keep their state and how they record calls.
#   OVRIN_STUB_DIR   state folder (calls.log, unit states, tasks, journal); required
#   OVRIN_STUB_ROOT  root of the pretend system; systemd is running when
#                    $OVRIN_STUB_ROOT/run/systemd/system exists (default /)
# A file fail/<tool>-<verb> makes that call fail: its text goes to standard error,
# the exit status is read from fail/<tool>-<verb>.rc (default 1).
set -u
: "${OVRIN_STUB_DIR:?OVRIN_STUB_DIR must name the stubs state folder}"
STUB_ROOT=${OVRIN_STUB_ROOT:-/}
mkdir -p "$OVRIN_STUB_DIR"

stub_record() {  # tool args...: one line per call, the arguments separated by tabs
  local IFS=$'\t'
  printf '%s\n' "$*" >>"$OVRIN_STUB_DIR/calls.log"
}

stub_maybe_fail() {  # tool verb
  local f="$OVRIN_STUB_DIR/fail/$1-$2"
  if [ -e "$f" ]; then
    cat "$f" >&2
    if [ -e "$f.rc" ]; then exit "$(cat "$f.rc")"; fi
    exit 1
  fi
}
