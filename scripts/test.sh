#!/usr/bin/env bash
# Checks the include rules, installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, every fuzz target for 20 s, then the Windows leg.
set -euo pipefail
cd "$(dirname "$0")/.."
# The include rules first: a layer broken is found in seconds, before any build.
./scripts/check-layers.sh
./scripts/install-deps.sh
build=${BUILD_DIR:-build/asan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORVIK_SANITIZE=ON
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$build" && ctest -j8 --output-on-failure)
# Every fuzz target for 20 s over its corpus.
./scripts/fuzz.sh 20
# The Windows leg: cross build and tests under wine. ZORVIK_WINDOWS=0 skips it for a quick
# local run; CI always runs it.
if [ "${ZORVIK_WINDOWS:-1}" != 0 ]; then
  ./scripts/test-windows.sh
fi
