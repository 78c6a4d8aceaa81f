#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds
# (FUZZ_SECONDS, default 20) starting from its seed folder fuzz/corpus/<name>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
seconds=${FUZZ_SECONDS:-20}
if [ ! -f "$build/build.ninja" ]; then
  CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRIN_FUZZ=ON \
    -DOVRIN_BUILD_DESKTOP=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" >/dev/null
fail=0
for exe in "$build"/fuzz/fuzz_*; do
  name=$(basename "$exe"); name=${name#fuzz_}
  corpus=$(mktemp -d)
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  if "$exe" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$corpus" >"$build/$name.log" 2>&1; then
    echo "fuzz $name: ok ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$build/$name.log" | awk '{print $2}') runs)"
  else
    echo "fuzz $name: FAILED, see $build/$name.log"; tail -30 "$build/$name.log"; fail=1
  fi
  rm -rf "$corpus"
done
exit $fail
