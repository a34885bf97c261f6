#!/usr/bin/env bash
# The test command. In this order:
#   1. the include rules;
#   2. the Debian packages the builds need (installed when missing);
#   3. the tree built with AddressSanitizer and UndefinedBehaviorSanitizer (GCC), every test;
#   4. every fuzz target for 20 s (Clang);
#   5. the whole tree, tests and benchmarks included, built with Clang;
#   6. the tree built with ThreadSanitizer (GCC, RelWithDebInfo), every test;
#   7. the Windows leg: cross build, the tests under wine, the smoke runs.
# The unit tests, the fuzz runs and the Windows leg each get a temp folder of their own (TMPDIR),
# which they must leave empty, as they must leave nothing new in /dev/shm. Every test that a
# suite skipped is named at the end with its reason, beside the steps that failed.
# Each step is named as it starts and ends. A step that fails is named with its status and the
# steps that do not need it still run; the end lists every step that failed. A build that fails
# skips the tests of that build. A Ctrl+C stops the run: the step that was running is named as
# stopped, no later step runs, and the run ends by SIGINT. ZORVIK_WINDOWS=0 skips the Windows leg
# for a quick local run; CI always runs it.
. "$(dirname "$0")/lib/report.sh"
cd "$(dirname "$0")/.."

started=$SECONDS

# The tests each suite skipped: the test programs write one file per skipped test into the
# folder ZORVIK_SKIPPED_DIR names ("<suite>.<test>: <reason>"). One folder per suite, below one
# folder for the run, which goes at the end.
skipped_root=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-skipped.XXXXXX")
skipped_suites=()
skipped_remove() { rm -rf "$skipped_root"; }

# The summary at the end, whatever ended the run.
summary() {
  local i lines
  for i in "${!skipped_suites[@]}"; do
    lines=$(cat "$skipped_root/$i"/*.skipped 2>/dev/null | sort) || true
    [ -n "$lines" ] || continue
    echo "test.sh: $(wc -l <<<"$lines") test(s) skipped in the step '${skipped_suites[$i]}':"
    sed 's/^/  - /' <<<"$lines"
  done
  if [ ${#zk_failed[@]} -eq 0 ] && [ "$zk_status" -eq 0 ]; then
    echo "test.sh: every step passed in $((SECONDS - started)) s"
  elif [ ${#zk_failed[@]} -gt 0 ]; then
    echo "test.sh: ${#zk_failed[@]} step(s) failed in $((SECONDS - started)) s:" >&2
    printf '  - %s\n' "${zk_failed[@]}" >&2
    zk_said=1
  fi
}
zk_at_exit summary
zk_at_exit skipped_remove

# Every test has a time limit of its own (cmake/Zorvik.cmake); ctest gives this one to any test
# that was added without one.
test_limit=300

# build DIR CMAKE-OPTIONS...: configures and builds one tree with every core.
build() {
  local dir=$1
  shift
  mkdir -p "$(dirname "$dir")"
  zk_quiet cmake -S . -B "$dir" -G Ninja "$@" || return
  cmake --build "$dir" -j"$(nproc)"
}

# The names in /dev/shm, one per line.
shm_names() { find /dev/shm -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | sort; }

# Whether a running process has /dev/shm/NAME open or mapped: then it is the object of a program
# that still runs (another run on this machine, say), not one left behind.
shm_held() {
  local path=/dev/shm/$1
  [ -n "$(find /proc/[0-9]*/fd -lname "$path" -print -quit 2>/dev/null)" ] && return 0
  { cat /proc/[0-9]*/maps 2>/dev/null || true; } | awk -v p="$path" '$6 == p { found = 1 } END { exit !found }'
}

# A fresh folder for a suite's TMPDIR. It is open to be passed through, as the system's temp
# folder is: run as root, some tests start a program as the unprivileged user on a tree they
# make below it. When the temp folder this script was given is closed to that user, the suite's
# folder goes to /tmp instead, and the script says so.
suite_folder() {
  local base=${TMPDIR:-/tmp} tmp
  tmp=$(mktemp -d "$base/zorvik-suite.XXXXXX") || return
  chmod 0711 "$tmp"
  if [ "$(id -u)" = 0 ] && [ "$base" != /tmp ] && command -v setpriv >/dev/null &&
    ! setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$tmp" 2>/dev/null; then
    rmdir "$tmp"
    echo "test.sh: $base is closed to the unprivileged user; this suite's temp folder is in /tmp" >&2
    tmp=$(mktemp -d /tmp/zorvik-suite.XXXXXX) || return
    chmod 0711 "$tmp"
  fi
  echo "$tmp"
}

# clean_run COMMAND...: runs a suite with TMPDIR set to a fresh folder of its own. A suite that
# passed must leave nothing there, nor anything new in /dev/shm: the step then fails and names
# what was left. A suite that failed keeps its folder, named, for a person to look at. The tests
# it skips are kept for the summary, under the name of the step that runs it.
clean_run() {
  local tmp status=0 shm_before left shm_left= name skipped
  tmp=$(suite_folder) || return
  skipped="$skipped_root/${#skipped_suites[@]}"
  mkdir "$skipped"
  skipped_suites+=("${zk_step_name:-$1}")
  shm_before=$(shm_names)
  TMPDIR=$tmp ZORVIK_SKIPPED_DIR=$skipped "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    if [ -n "$(ls -A "$tmp")" ]; then
      echo "test.sh: the failed suite's temp folder is kept: $tmp" >&2
    else
      rmdir "$tmp"
    fi
    return "$status"
  fi
  left=$(cd "$tmp" && find . -mindepth 1 -maxdepth 3 | sed 's|^\./||' | sort | sed -n '1,50p')
  for name in $(comm -13 <(printf '%s\n' "$shm_before") <(shm_names)); do
    shm_held "$name" || shm_left+="$name"$'\n'
  done
  shm_left=${shm_left%$'\n'}
  if [ -z "$left" ]; then rmdir "$tmp"; fi
  if [ -z "$left" ] && [ -z "$shm_left" ]; then return 0; fi
  if [ -n "$left" ]; then
    echo "test.sh: the suite passed but left in its temp folder $tmp:" >&2
    sed 's/^/  /' <<<"$left" >&2
  fi
  if [ -n "$shm_left" ]; then
    echo "test.sh: the suite passed but left in /dev/shm:" >&2
    sed 's/^/  /' <<<"$shm_left" >&2
  fi
  return 1
}

# Without the packages nothing else can run.
zk_step "include rules" ./scripts/check-layers.sh || true
zk_step "packages" env ZORVIK_FUZZ_DEPS=1 ./scripts/install-deps.sh || exit 1

asan=${BUILD_DIR:-build/asan}
if zk_step "AddressSanitizer build" build "$asan" -DCMAKE_BUILD_TYPE=Debug -DZORVIK_SANITIZE=ON; then
  zk_step "AddressSanitizer tests" clean_run env \
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    ctest --test-dir "$asan" -j8 --output-on-failure --timeout "$test_limit" || true
fi

zk_step "fuzz targets, 20 s each" clean_run ./scripts/fuzz.sh 20 || true

# Clang's warnings differ from GCC's: the whole tree, tests included, must pass both.
clang_build() { CC=clang CXX=clang++ build build/clang -DCMAKE_BUILD_TYPE=Debug; }
zk_step "Clang build of the whole tree" clang_build || true

tsan=build/tsan
if zk_step "ThreadSanitizer build" build "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVIK_TSAN=ON
then
  zk_step "ThreadSanitizer tests" clean_run env TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1}" \
    ctest --test-dir "$tsan" -j8 --output-on-failure --timeout "$test_limit" || true
fi

if [ "${ZORVIK_WINDOWS:-1}" != 0 ]; then
  zk_step "Windows leg" clean_run ./scripts/test-windows.sh || true
fi

if [ ${#zk_failed[@]} -gt 0 ]; then exit 1; fi
