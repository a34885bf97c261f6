#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang (installing it when missing) and runs every target over
# its seed corpus, all at once, for the given number of seconds each (default 20). A finding
# (crash, sanitizer report, failed check, time-out, out of memory) fails the run; its input is
# kept in build/fuzz/findings/<target>/. A target still running five minutes after its time
# is stopped and fails the run as a hang.
#
#   ./scripts/fuzz.sh [seconds]
. "$(dirname "$0")/lib/report.sh"
cd "$(dirname "$0")/.."
seconds=${1:-20}

ZORVIK_FUZZ_DEPS=1 ./scripts/install-deps.sh
build=${FUZZ_BUILD_DIR:-build/fuzz}
CC=clang CXX=clang++ zk_quiet cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZORVIK_FUZZ=ON
targets=(fuzz_uecp fuzz_uecp_frames fuzz_board_file fuzz_pipe)
cmake --build "$build" -j"$(nproc)" --target make_corpus "${targets[@]}"

# The committed seeds plus what the corpus writer makes now; the runs add to a copy, so the
# tree stays as it is.
work="$build/corpus"
rm -rf "$work"
mkdir -p "$work"
cp -r fuzz/corpus/. "$work/"
"$build/fuzz/make_corpus" "$work"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A target ends by itself after its time; one that is still there this much later hangs (an input
# that never ends is caught by -timeout, but not a hang outside the inputs, or at the end).
limit=$((seconds + 300))
pids=()
# The targets run in the background, where a Ctrl+C does not reach them: whatever ends the script
# ends them too, and they are gone when it has ended (timeout kills a target that is still there
# ten seconds after it was asked to end).
stop_targets() {
  if [ ${#pids[@]} -gt 0 ]; then
    kill "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
  fi
}
zk_at_exit stop_targets
started=$SECONDS
for target in "${targets[@]}"; do
  what=${target#fuzz_}
  findings="$build/findings/$target"
  mkdir -p "$findings"
  # Leak detection is on for every target (ASAN_OPTIONS above and libFuzzer's own check after
  # each input).
  timeout -k 10 "$limit" "$build/fuzz/$target" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" "$work/$what" \
    >"$build/findings/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  if [ "$status" -eq 0 ]; then
    runs=$(sed -n 's/.*stat::number_of_executed_units: \([0-9]*\).*/\1/p' "$build/findings/$target.log")
    echo "$target: ${runs:-?} inputs in ${seconds} s, no finding"
  elif { [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; } && [ $((SECONDS - started)) -ge "$limit" ]
  then
    failed=1
    echo "$target: HANG: still running $limit s after its start, though it runs for $seconds s;" \
      "stopped (log: $build/findings/$target.log)"
  else
    failed=1
    echo "$target: FINDING (log: $build/findings/$target.log, input in $build/findings/$target/)"
    grep -E 'ERROR|SUMMARY|fuzz check failed' "$build/findings/$target.log" | head -5 || true
  fi
done
pids=()
[ "$failed" = 0 ] || zk_fail "a fuzz target found a fault"
