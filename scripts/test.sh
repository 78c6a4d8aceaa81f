#!/usr/bin/env bash
# Sets up the machine (Debian 12 packages), builds everything and runs every test:
# unit tests, integration tests against real peers in network namespaces, a
# short run of each fuzz target, and the Windows build's unit tests under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
bash scripts/build.sh
build=${OVRIN_BUILD_DIR:-$root/build}

status=0
# Fuzz targets: a separate clang build with sanitizers; each runs for a minute, side by side.
if ls fuzz/*.cpp >/dev/null 2>&1; then
  bash scripts/fuzz.sh || status=1
fi

# The agent package under ASan and UBSan: its unit tests and the channel tests (OVRIN_SANITIZE_IN_CI=0 skips it).
if [ "${OVRIN_SANITIZE_IN_CI:-1}" = 1 ]; then bash scripts/sanitize.sh || status=1; fi

# The Windows build of the platform layer, its unit tests under Wine.
bash scripts/windows.sh || status=1

cd "$build"
ctest -j "$(nproc)" --output-on-failure --timeout 900 || status=1
# A skipped test says why; ctest keeps that in its log only.
grep -h '^SKIP: ' Testing/Temporary/LastTest.log 2>/dev/null || true
exit $status
