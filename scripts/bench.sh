#!/usr/bin/env bash
# Builds Release and runs every benchmark of bench/, printing one line per figure:
#
#   <benchmark> <figure> <value> <unit>
#
# then the idle-station figures of bench/idle_ports.sh (16 simulated boards x 15 ports, 60 s).
#
#   ./scripts/bench.sh [--no-idle] [--filter REGEX]
#
# BUILD_DIR (default build/bench) names the build folder.
. "$(dirname "$0")/lib/report.sh"
cd "$(dirname "$0")/.."
idle=1
filter=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-idle) idle=0 ;;
    --filter) filter=$2; shift ;;
    *) zk_fail "unknown argument $1" ;;
  esac
  shift
done

./scripts/install-deps.sh
build=${BUILD_DIR:-build/bench}
zk_quiet cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=OFF \
  -DZORVIK_BENCH=ON
zk_quiet cmake --build "$build" -j"$(nproc)"

out=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-bench.XXXXXX")
remove_out() { rm -rf "$out"; }
zk_at_exit remove_out
for program in "$build"/bench/bench_*; do
  [ -x "$program" ] || continue
  name=$(basename "$program")
  # The figures go to a file of their own: what the code under test logs goes elsewhere.
  args=(--benchmark_out="$out/$name.json" --benchmark_out_format=json)
  [ -n "$filter" ] && args+=(--benchmark_filter="$filter")
  "$program" "${args[@]}" >"$out/$name.log" 2>&1
  python3 - "$out/$name.json" "$name" <<'PY'
import json, sys
try:
    data = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    sys.exit(0)  # the filter matched nothing in this program
skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
        "iterations", "family_index", "per_family_instance_index", "aggregate_name",
        "time_unit", "label", "error_occurred", "error_message"}
for b in data.get("benchmarks", []):
    name = b["name"]
    unit = b.get("time_unit", "ns")
    print(f"{name} real_time {b['real_time']:.4g} {unit}")
    print(f"{name} cpu_time {b['cpu_time']:.4g} {unit}")
    for key, value in b.items():
        if key in skip or key in ("real_time", "cpu_time") or not isinstance(value, (int, float)):
            continue
        if key == "items_per_second":
            print(f"{name} items_per_second {value / 1e6:.3f} M/s")
        else:
            print(f"{name} {key} {value:.6g}")
PY
done

# The idle station waits for its server's starts and stops. It takes about two minutes; after ten
# it hangs, and is stopped (on its end it kills the server it started).
if [ "$idle" = 1 ]; then
  BUILD_DIR="$build" zk_bounded 600 "bench/idle_ports.sh" ./bench/idle_ports.sh
fi
