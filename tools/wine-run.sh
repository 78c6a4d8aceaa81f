#!/usr/bin/env bash
# Runs a Windows program of the cross build (build/mingw) under Wine, headless:
#   tools/wine-run.sh build/mingw/tests/unit_base.exe --gtest_brief=1
# The Wine prefix is WINEPREFIX when set, else wine-prefix/ in the folder of the
# build that made the program; the first run creates it (about 10 s). No display
# is needed: the programs are console programs and Wine's own windows stay off.
set -euo pipefail
prog=$1
shift
if [ -z "${WINEPREFIX:-}" ]; then
  dir=$(cd "$(dirname "$prog")" && pwd)
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ "$dir" = / ] && dir=$(cd "$(dirname "$prog")" && pwd)
  export WINEPREFIX=$dir/wine-prefix
fi
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers, no dialogs, no display.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
# The Wine server and the services it starts outlive the program. Started here
# without our output (and kept for a minute after the last program), they never
# hold a pipe of the caller (ctest's, a shell's) open after the program ended.
if /usr/lib/wine/wineserver -p60 </dev/null >/dev/null 2>&1; then
  /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
fi
# Programs started without a console window get a headless conhost.exe of their
# own, which can outlive a program that was ended from outside and then keeps
# our output open too: the program writes into files, shown once it has ended.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
/usr/lib/wine/wine64 "$prog" "$@" >"$out" 2>"$err" || status=$?
cat "$out"
cat "$err" >&2
exit $status
