#!/usr/bin/env bash
# What an idle station costs: the server runs 16 simulated boards with 15 UECP ports each
# (TCP and UDP on the loopback address, no clients) for a while, and this prints its CPU
# share, wake-ups per second (context switches of all its threads), resident memory and
# thread count over the window, then the time from SIGTERM to its exit (that run and
# ZORVIK_IDLE_STOPS more short ones, default 4: min, median and max). Not part of ctest.
# ZORVIK_IDLE_PORTS sets the ports per board (0: what the boards and their senders cost alone).
#
#   BUILD_DIR=build/bench ./bench/idle_ports.sh [seconds]      (default 60)
#
# Expects a Release build in BUILD_DIR (./scripts/bench.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
seconds=${1:-60}
build=${BUILD_DIR:-build/bench}
boards=16
ports=${ZORVIK_IDLE_PORTS:-15}
server="$top/$build/server/ZorvikVornRDS"
simboard="$top/$build/tools/zorvik-simboard"
for program in "$server" "$simboard"; do
  if [ ! -x "$program" ]; then
    echo "idle_ports: $program was not built" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-idle.XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

run="$work/run"
cfg="$run/cfg"
mkdir -p "$cfg" "$work/rt" "$work/appdata"
cat >"$work/zorvikvornrds.conf" <<CONF
RUN = $run
CFG = %%RUN%%/cfg
PRODUCTS = %%RUN%%/Products
CONF
for ((b = 0; b < boards; b++)); do
  serial=$(printf '5A%06X' "$b")
  "$simboard" create --root "$work/boards" --family pci --serial "$serial" --project FM_RDS \
    --name "idle board $b" >/dev/null
  mkdir -p "$cfg/$serial"
  {
    echo '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    echo '<config>'
    echo '    <ports>'
    # Port 0: the system picks a free port for each, so nothing here can collide.
    for ((p = 0; p < ports; p++)); do
      kind=TCP
      ((p % 2)) && kind=UDP
      echo "        <port Kind=\"$kind\" IP=\"127.0.0.1\" Port=\"0\" ComMode=\"2\" TimeOutSeconds=\"0\" MaxConnections=\"10\"/>"
    done
    echo '    </ports>'
    echo '    <rdsencoder/>'
    echo '</config>'
  } >"$cfg/$serial/rds_config.xml.1"
done

export ZORVIK_RUNTIME_DIR="$work/rt"
export ZORVIK_SHM_PREFIX="ZIDLE$$_"
export ZORVIK_BOARD_ROOT="$work/boards"
export ZORVIK_COMMON_APPDATA="$work/appdata"
ticks=$(getconf CLK_TCK)

start_server() {
  # ZORVIK_IDLE_ARGS: more server arguments (e.g. "-vvvv -l /tmp/idle.log" to see the stop).
  # shellcheck disable=SC2086
  (cd "$work" && exec "$server" -c -C "$work/zorvikvornrds.conf" ${ZORVIK_IDLE_ARGS:-} \
    >"$work/server.out" 2>&1) &
  pid=$!
  # Ready when every board's ports are bound: the thread count stops growing.
  local last=0 now i
  for ((i = 0; i < 100; i++)); do
    sleep 0.2
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "idle_ports: the server ended early" >&2
      cat "$work/server.out" >&2
      exit 1
    fi
    now=$(ls "/proc/$pid/task" | wc -l)
    if [ "$now" -gt 1 ] && [ "$now" = "$last" ]; then break; fi
    last=$now
  done
  sleep 2
}

# Adds the milliseconds from SIGTERM to the end of the process to stops; fails unless the
# server ends with 0. (Not in a subshell: only this shell can wait for the server.)
stops=()
stop_server() {
  local start status=0
  start=$(date +%s%N)
  kill -TERM "$pid"
  wait "$pid" || status=$?
  local ns=$(($(date +%s%N) - start))
  pid=""
  if [ "$status" != 0 ]; then
    echo "idle_ports: the server ended with $status" >&2
    exit 1
  fi
  stops+=("$(awk -v ns="$ns" 'BEGIN {printf "%.1f", ns / 1e6}')")
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
switches() {
  cat /proc/"$pid"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s}'
}

start_server
c0=$(cpu_ticks)
w0=$(switches)
t0=$(date +%s%N)
sleep "$seconds"
c1=$(cpu_ticks)
w1=$(switches)
t1=$(date +%s%N)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
stop_server
for ((i = 0; i < ${ZORVIK_IDLE_STOPS:-4}; i++)); do
  start_server
  stop_server
done

printf '%s\n' "${stops[@]}" | sort -n | awk -v c="$((c1 - c0))" -v hz="$ticks" \
  -v ns="$((t1 - t0))" -v w="$((w1 - w0))" -v rss="$rss" -v th="$threads" \
  -v tag="idle_${boards}x${ports}" '
  {stop[NR] = $1}
  END {
    s = ns / 1e9
    printf "%s cpu_percent_of_one_core %.3f %%\n", tag, 100 * c / hz / s
    printf "%s wakeups_per_second %.1f 1/s\n", tag, w / s
    printf "%s rss %.1f MiB\n", tag, rss / 1024
    printf "%s threads %d\n", tag, th
    printf "%s sigterm_to_exit_min %.1f ms\n", tag, stop[1]
    printf "%s sigterm_to_exit_median %.1f ms\n", tag, stop[int((NR + 1) / 2)]
    printf "%s sigterm_to_exit_max %.1f ms\n", tag, stop[NR]
  }'
