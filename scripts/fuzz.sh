#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang (installing it when missing) and runs every target over
# its seed corpus, all at once, for the given number of seconds each (default 20). A finding
# (crash, sanitizer report, failed check, time-out, out of memory) fails the run; its input is
# kept in build/fuzz/findings/<target>/.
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
pids=()
for target in "${targets[@]}"; do
  what=${target#fuzz_}
  findings="$build/findings/$target"
  mkdir -p "$findings"
  # Leak detection is on for every target (ASAN_OPTIONS above and libFuzzer's own check after
  # each input).
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work/$what" \
    >"$build/findings/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/.*stat::number_of_executed_units: \([0-9]*\).*/\1/p' "$build/findings/$target.log")
    echo "$target: ${runs:-?} inputs in ${seconds} s, no finding"
  else
    failed=1
    echo "$target: FINDING (log: $build/findings/$target.log, input in $build/findings/$target/)"
    grep -E 'ERROR|SUMMARY|fuzz check failed' "$build/findings/$target.log" | head -5 || true
  fi
done
[ "$failed" = 0 ] || zk_fail "a fuzz target found a fault"
