#!/usr/bin/env bash
# Sets up the machine (Debian 12 or 13 packages), builds everything and runs every test:
# unit tests, integration tests against real peers in network namespaces, a
# short run of each fuzz target, the Windows build's unit tests under Wine, and
# the arm64 build's under qemu.
#
# Every step runs through `step NAME COMMAND...`: its output goes to the screen
# and to build-logs/NAME.log, and the run ends with one line per step (ok or
# FAILED, the exit status and the last lines of its log), so a red run says
# which step made it red. A new step is one more `step` line.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
logs=$root/build-logs
mkdir -p "$logs"

_steps=()
_results=()
status=0

# step NAME COMMAND... — runs the command, records how it ended.
step() {
    local name=$1; shift
    local log=$logs/$name.log rc started=$SECONDS took
    echo "==> $name"
    "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    took=$(( SECONDS - started ))
    took="$(( took / 60 )) min $(( took % 60 )) s"
    _steps+=("$name")
    if [ "$rc" -eq 0 ]; then
        _results+=("ok ($took)")
    else
        _results+=("FAILED after $took (exit status $rc, log $log)")
        status=1
    fi
    return "$rc"
}

summary() {
    echo
    echo "==> summary"
    local i
    for i in "${!_steps[@]}"; do
        printf '  %-10s %s\n' "${_steps[$i]}" "${_results[$i]}"
        case ${_results[$i]} in
            FAILED*) tail -n 15 "$logs/${_steps[$i]}.log" | sed 's/^/      | /' ;;
        esac
    done
    if [ -n "${ctest_line:-}" ]; then echo "  ctest: $ctest_line"; fi
    echo "test.sh: exit status $status after $(( SECONDS / 60 )) min $(( SECONDS % 60 )) s"
}

run_ctest() {
    cd "$build" || return 1
    local rc=0
    ctest -j "$(nproc)" --output-on-failure --timeout 900 || rc=$?
    # A skipped test says why; ctest keeps that in its log only.
    grep -h '^SKIP: ' Testing/Temporary/LastTest.log 2>/dev/null || true
    return $rc
}

# A compiler cache kept between runs under /var/cache, as the test roots are: a
# later run on this machine compiles only what changed. Every build below (the
# main one, fuzz, sanitizer, Windows) takes it through CMake's launcher variables.
# OVRIN_CCACHE_DIR moves it; OVRIN_CCACHE_DIR=off runs without it.
use_compiler_cache() {
    local dir=${OVRIN_CCACHE_DIR:-/var/cache/ovrin-ccache}
    [ "$dir" != off ] && command -v ccache >/dev/null || return 0
    mkdir -p "$dir"
    export CCACHE_DIR=$dir CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${OVRIN_CCACHE_SIZE:-6G}
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
    echo "compiler cache: $dir ($(ccache -s 2>/dev/null | sed -n 's/^ *Cache size (GB): *//p'))"
}

# Nothing can run without the packages and the build: stop there.
if ! step setup bash scripts/setup.sh; then summary; exit 1; fi
use_compiler_cache
if ! step build bash scripts/build.sh; then summary; exit 1; fi
build=${OVRIN_BUILD_DIR:-$root/build}

# Fuzz targets: a separate clang build with sanitizers; each runs for a minute, side by side.
if ls fuzz/*.cpp >/dev/null 2>&1; then step fuzz bash scripts/fuzz.sh; fi

# The agent package under ASan and UBSan: its unit tests and the channel tests (OVRIN_SANITIZE_IN_CI=0 skips it).
if [ "${OVRIN_SANITIZE_IN_CI:-1}" = 1 ]; then step sanitize bash scripts/sanitize.sh; fi

# The Windows build of the platform layer, its unit tests under Wine.
step windows bash scripts/windows.sh
# The headless product for arm64 boards: built in a Debian 12 root of its own,
# its unit tests and notify under qemu-aarch64-static, its packages.
step arm64 bash scripts/arm64.sh
step ctest run_ctest
# ctest's closing line ("100% tests passed, ..." or "N% tests passed, M tests
# failed out of T"), repeated in the summary for whoever reads only the end.
ctest_line=$(grep -E '^[0-9]+% tests passed' "$logs/ctest.log" | tail -n 1)

summary
exit $status
