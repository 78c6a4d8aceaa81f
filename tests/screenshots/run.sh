#!/usr/bin/env bash
# Runs the screenshot program under a real X server (Xvfb) with a system tray
# host (trayer), so windows that need a tray or a real display behave as on a
# desktop; then again at 125 % scaling into OUT-DIR/scale-125.
# Usage: run.sh SCREENSHOTS-PROGRAM OUT-DIR [SCREEN...]
set -euo pipefail
program=$1 out=$2
shift 2
work=$(mktemp -d /tmp/ovrin-shots-XXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to fd 3 once it accepts clients.
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
end=$((SECONDS + 60))
until [ -s "$work/display" ]; do
  [ $SECONDS -lt $end ] || { cat "$work/xvfb.log" >&2; echo "run.sh: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
export DISPLAY=:$(cat "$work/display")
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
# Qt's runtime folder inside ours, not a runtime-<user> left in /tmp.
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run
trayer --edge top --align right --widthtype pixel --width 120 --height 24 >"$work/trayer.log" 2>&1 &
pids+=($!)

rm -rf "$out"
mkdir -p "$out"
"$program" --out "$out" "$@"
# Once more as on a laptop that scales the interface to 125 %: icons must stay sharp.
QT_SCALE_FACTOR=1.25 "$program" --out "$out/scale-125" "$@"
echo "screenshots in $out"
