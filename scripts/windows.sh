#!/usr/bin/env bash
# The Windows build: cross-compiles with MinGW-w64 into build/mingw (or
# OVRIN_MINGW_BUILD_DIR) and runs its unit tests under Wine, headless. Part of
# scripts/test.sh; on its own after scripts/setup.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OVRIN_MINGW_BUILD_DIR:-$root/build/mingw}
# The libraries built from Debian's sources (cached: nothing to do on a second run).
prefix=$(bash "$root/scripts/mingw_deps.sh")
# A new prefix (a new source version) is configured afresh, not over paths of the old one.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qxF "OVRIN_MINGW_PREFIX:PATH=$prefix" "$build/CMakeCache.txt"; then
  rm -f "$build/CMakeCache.txt"
fi
if [ ! -f "$build/build.ninja" ] || [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DOVRIN_MINGW_PREFIX:PATH="$prefix" >/dev/null
fi
cmake --build "$build" -j "$(nproc)"

export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all
# The first start makes the prefix (about 10 s): once, before tests start side by side.
"$root/tools/wine-run.sh" wineboot --init >/dev/null 2>&1
status=0
ctest --test-dir "$build" -j 4 --output-on-failure --timeout 600 || status=1
# Ends this prefix's Wine server and anything a failed test left running in it.
/usr/lib/wine/wineserver -k 2>/dev/null || true
exit $status
