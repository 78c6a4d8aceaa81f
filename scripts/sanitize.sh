#!/usr/bin/env bash
# Builds the agent package and its tests (no desktop) with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-sanitize/, then runs the unit tests and
# the integration tests that run the agent's backend channels against those
# binaries. Any sanitizer report fails the run, also one from a program whose
# exit status a test does not look at: every report is written to a file.
#   scripts/sanitize.sh            # (integration tests need root)
# OVRIN_SANITIZE_JOBS sets the parallel build and test jobs (default: nproc),
# OVRIN_SANITIZE_BUILD the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OVRIN_SANITIZE_BUILD:-$root/build-sanitize}
jobs=${OVRIN_SANITIZE_JOBS:-$(nproc)}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRIN_SANITIZE=ON \
    -DOVRIN_BUILD_DESKTOP=OFF -DOVRIN_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || { tail -40 "$build/build.log"; exit 1; }

# The tests whose programs hold the backend channels open and close them.
channel_tests=(notify_cli notify_reconnect notify_close_codes notify_commands notify_mail notify_refusals
               notify_withdraw ws_tls pivpn_commands headless_flow)

reports=$build/reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tools/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"

status=0
cd "$build"
pattern="^integration\\.($(IFS='|'; echo "${channel_tests[*]}"))\$"
ctest -j "$jobs" -L unit --output-on-failure --timeout 900 >"$build/unit.log" 2>&1 || status=1
ctest -j "$jobs" -R "$pattern" --output-on-failure --timeout 900 >"$build/integration.log" 2>&1 || status=1
for log in unit integration; do
  grep -E '^[0-9]+% tests passed|tests? failed|\*\*\*Failed|\(Failed\)|\(Timeout\)|Not Run' "$build/$log.log" \
    | sed "s/^/$log: /" || true
done
grep -h '^SKIP: ' Testing/Temporary/LastTest.log 2>/dev/null || true

if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports (full text in $reports):"
  for f in "$reports"/*; do
    echo "== $(basename "$f")"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$f" | head -5
  done
  status=1
fi
[ $status = 0 ] && echo "sanitize: no reports, every test passed"
exit $status
