#!/usr/bin/env bash
# Runs a Windows program under wine for ctest and the test discovery: wine-run.sh WINE PROGRAM
# [ARGS...]. Under a heavy load wine now and then fails to start a program at all, which then
# ends with an error and without one byte of output; such a start is tried again (three tries
# in all). A run that printed anything stands as it is, whatever its end.
set -uo pipefail
wine=$1
shift
record=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -rf "$record"' EXIT
status=0
for attempt in 1 2 3; do
  "$wine" "$@" > >(tee "$record/out") 2> >(tee "$record/err" >&2)
  status=$?
  wait  # for the two tee processes, so the record is complete
  if [ "$status" -eq 0 ] || [ -s "$record/out" ] || [ -s "$record/err" ]; then break; fi
  if [ "$attempt" -lt 3 ]; then
    echo "wine-run: $1 ended with $status before printing anything; starting it again" >&2
    sleep 1
  fi
done
exit "$status"
