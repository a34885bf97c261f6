#!/usr/bin/env bash
# Runs a Windows program under wine for ctest and the test discovery: wine-run.sh WINE PROGRAM
# [ARGS...]. Under a heavy load wine now and then fails to start a program at all, which then
# ends with an error and without one byte of output; such a start is tried again (three tries
# in all). A run that printed anything stands as it is, whatever its end. The run itself is
# bounded by the test's time limit, which ends this script and what it started.
set -uo pipefail
wine=$1
shift
record=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -rf "$record"' EXIT
status=0
for attempt in 1 2 3; do
  exec {out}> >(exec tee "$record/out")
  out_pid=$!
  exec {err}> >(exec tee "$record/err" >&2)
  err_pid=$!
  "$wine" "$@" 1>&"$out" 2>&"$err"
  status=$?
  exec {out}>&- {err}>&-
  # The record is complete once the two tee processes have ended, which they do when the last
  # holder of the output closes it: the program, and whatever it left running that inherited
  # the output. Such a process is not waited for.
  for _ in $(seq 100); do
    kill -0 "$out_pid" 2>/dev/null || kill -0 "$err_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$out_pid" 2>/dev/null || kill -0 "$err_pid" 2>/dev/null; then
    echo "wine-run: the output of $1 was still open 10 s after it ended, held by a process it" \
      "left running; not waiting for that" >&2
    kill "$out_pid" "$err_pid" 2>/dev/null
  fi
  wait "$out_pid" "$err_pid" 2>/dev/null
  if [ "$status" -eq 0 ] || [ -s "$record/out" ] || [ -s "$record/err" ]; then break; fi
  if [ "$attempt" -lt 3 ]; then
    echo "wine-run: $1 ended with $status before printing anything; starting it again" >&2
    sleep 1
  fi
done
exit "$status"
