#!/usr/bin/env bash
# The Windows leg of the test command: installs the cross toolchain and wine when missing,
# cross-builds the programs and the tests for 64-bit Windows (and the 32-bit programs that have
# a 32-bit build), runs the tests under wine in a throw-away wine prefix, then a smoke test of
# the server. Tests that cannot run on Windows are listed with the reason in
# scripts/windows-linux-only.txt. Every step that fails is named; the test runs, the smoke run
# and the Carrover run all run even when one before them failed.
. "$(dirname "$0")/lib/report.sh"
. "$(dirname "$0")/lib/wine.sh"
cd "$(dirname "$0")/.."
top=$(pwd)
started=$(date +%s)
build=${WIN_BUILD_DIR:-build/win64}
deps=${WIN_DEPS_DIR:-build/windows-deps}

tinyxml2=$(./scripts/windows-deps.sh "$deps" | tail -n1)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
zk_quiet cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DZORVIK_TINYXML2_DIR="$tinyxml2" \
  -DZORVIK_BENCH=OFF "${launcher[@]}"
cmake --build "$build" -j"$(nproc)"
# Carrover also ships as a 32-bit program.
targets32=${ZORVIK_WINDOWS_32_TARGETS-Carrover}
if [ -n "$targets32" ]; then
  # Built, not run: wine without its 32-bit half runs no 32-bit program.
  zk_quiet cmake -S . -B "$build-i686" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-i686.cmake" -DZORVIK_TINYXML2_DIR="$tinyxml2" \
    -DZORVIK_BENCH=OFF -DZORVIK_TESTS=OFF "${launcher[@]}"
  # shellcheck disable=SC2086
  cmake --build "$build-i686" -j"$(nproc)" --target $targets32
fi
built=$(date +%s)

prefix=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-wine.XXXXXX")
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
zk_at_exit wine_prefix_remove
# A persistent wineserver, so that every test does not pay for a start of its own, and wine's
# services.
wine_prefix_ready || zk_fail "the wine prefix $prefix could not be made ready"

# The tests that skip are named by the test command, which gives a Unix folder for them.
if [ -n "${ZORVIK_SKIPPED_DIR:-}" ]; then
  ZORVIK_SKIPPED_DIR=$(wine_windows_path "$ZORVIK_SKIPPED_DIR")
  export ZORVIK_SKIPPED_DIR
fi

skip=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' scripts/windows-linux-only.txt |
  sed -e 's/[][\.*^$()+?{}|]/\\&/g' | paste -sd'|')
# Tests that install and start services: alone, after the others, so that no other test's server
# holds the single-instance lock while the real server starts as a service, and the service
# manager serves one test at a time.
serial='^(ProgramTest\.ServiceActionsAgainstTheServiceControlManager|WinServiceScm\.InstallControlsAccountAndUninstallAgainstTheServiceControlManager)$'
exclude="$serial"
if [ -n "$skip" ]; then exclude="^($skip)( |$)|$serial"; fi
# Every test has a time limit of its own (ZORVIK_TEST_TIMEOUT); ctest gives this one to any test
# that was added without one.
test_limit=300
zk_step "the tests under wine" ctest --test-dir "$build" -j8 --output-on-failure \
  --timeout "$test_limit" -E "$exclude" || true
zk_step "the service tests" ctest --test-dir "$build" --output-on-failure --timeout "$test_limit" \
  -R "$serial" || true
zk_step "the smoke run of the server" ./scripts/windows-smoke.sh "$build" || true
# Carrover as a user runs it: its own fresh prefix, the shell's folders, no overrides.
zk_step "the Carrover run" ./scripts/windows-carrover.sh "$build" || true
echo "Windows leg: build $((built - started)) s, tests under wine $(($(date +%s) - built)) s"
if [ ${#zk_failed[@]} -gt 0 ]; then
  zk_fail "failed: $(printf '%s; ' "${zk_failed[@]}")"
fi
