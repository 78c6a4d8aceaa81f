#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default
# 60) starting from its seed folder fuzz/corpus/<name>. Targets run side by side,
# as many at a time as there are processors (FUZZ_JOBS); each still gets its full
# time. Logs and any crash input go to build-fuzz/; nothing is left elsewhere.
# A finding fails the run; its report names the input that reproduces it and
# the first frames of its stack.
#   scripts/fuzz.sh [NAME...]     # only these targets (e.g. config_yaml port_file)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
if [ ! -f "$build/build.ninja" ]; then
  CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRIN_FUZZ=ON \
    -DOVRIN_BUILD_DESKTOP=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" >/dev/null

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do name=$(basename "$exe"); names+=("${name#fuzz_}"); done
fi

# Working corpora are copies, so that a run never changes the seeds in the tree.
scratch=$(mktemp -d "$build/run-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

run_one() {  # NAME: runs the target, prints its verdict, leaves a mark when it failed
  local name=$1 corpus=$scratch/$1 log=$build/$1.log
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="$build/$name-" "$corpus" >"$log" 2>&1; then
    echo "fuzz $name: ok ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}') runs in ${seconds} s)"
  else
    report_finding "$name" "$log"; touch "$scratch/$name.failed"
  fi
}

# report_finding NAME LOG: what broke, where, and the input that does it, in a
# few lines (the whole log stays in LOG). Printed as one block, so findings of
# targets running side by side do not mix.
report_finding() {
  local name=$1 log=$2 input
  input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
  {
    echo "fuzz $name: FAILED (log $log)"
    grep -m 1 -E '^==[0-9]+==(ERROR|WARNING)|deadly signal|uncaught exception|^SUMMARY:|out-of-memory|timeout after' "$log" \
      | sed 's/^/  /' || true
    grep -m 2 -E 'terminate called|what\(\):' "$log" | sed 's/^ */  /' || true
    # The first frames past the crash machinery (sanitizer, libFuzzer, abort, throw).
    grep -E '^ *#[0-9]+ ' "$log" \
      | grep -v -E '__sanitizer|fuzzer::|/libc\.so|/libstdc\+\+\.so|/libgcc|nptl/|stdlib/|signal/|__cxa_throw' \
      | head -n 8 | sed -e 's/^ */    /' -e 's/ (BuildId: [0-9a-f]*)//' | cut -c 1-220 || true
    if [ -n "$input" ]; then
      echo "  reproducer: $input"
      echo "  run again:  $build/fuzz/fuzz_$name $input"
      echo "  once fixed, keep it as a seed: cp $input $root/fuzz/corpus/$name/"
    else
      echo "  no reproducer written; last lines of the log:"
      tail -n 15 "$log" | sed 's/^/    /'
    fi
  } | flock "$build/.report.lock" cat
}

fail=0
for name in "${names[@]}"; do
  [ -x "$build/fuzz/fuzz_$name" ] || { echo "fuzz $name: no such target"; fail=1; continue; }
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
done
wait
ls "$scratch"/*.failed >/dev/null 2>&1 && fail=1
exit $fail
