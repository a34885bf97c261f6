#!/usr/bin/env bash
# Smoke test of the Windows programs under wine: a simulated board in a temporary folder (Z:\
# paths), the server with a UECP TCP port on the loopback address, a PS frame that must be
# acknowledged and show up in the board's groups, then "--kill", which stops the server through
# its pipe, after which the configuration must have been saved.
#
#   ./scripts/windows-smoke.sh BUILD_DIR       (WINEPREFIX set, wineserver running)
#
# Every failure names the step and shows what the server logged.
. "$(dirname "$0")/lib/report.sh"
. "$(dirname "$0")/lib/wine.sh"
build=$(cd "${1:?usage: windows-smoke.sh BUILD_DIR}" && pwd)
server="$build/server/ZorvikVornRDS.exe"
simboard="$build/tools/zorvik-simboard.exe"
for program in "$server" "$simboard"; do
  [ -f "$program" ] || zk_fail "$program was not built"
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-smoke.XXXXXX")
server_pid=
fail() {
  if [ -f "$dir/server.log" ]; then
    zk_fail "$*"$'\n'"$(sed 's/^/  server: /' "$dir/server.log")"
  fi
  zk_fail "$*"
}
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
zk_at_exit cleanup

W=$(wine_windows_path "$dir")
serial=0A0B0C0D
board="$dir/boards/pci/$serial"
# Bounds in this script only catch a hang: a busy machine may take many times longer than a quiet
# one.
limit=120
# Wine now and then fails to start a program under load, before the program does anything: a
# start that made no board is tried again.
for attempt in 1 2 3; do
  status=0
  zk_bounded "$limit" "zorvik-simboard create" wine "$simboard" create --root "$W\\boards" \
    --family pci --serial "$serial" --project FM_RDS --period-us 5000 </dev/null \
    >"$dir/simboard.log" 2>&1 || status=$?
  [ "$status" -ne 0 ] && [ ! -e "$board" ] && [ "$attempt" -lt 3 ] || break
  sleep 2
done
[ "$status" -eq 0 ] || fail "zorvik-simboard create ended with status $status: $(cat "$dir/simboard.log")"
[ -f "$board/Driver" ] || fail "zorvik-simboard made no board folder: $(cat "$dir/simboard.log")"

mkdir -p "$dir/run/cfg/$serial" "$dir/rt" "$dir/appdata"
printf 'RUN = %s\\run\nCFG = %%%%RUN%%%%\\cfg\nPRODUCTS = %%%%RUN%%%%\\Products\n' "$W" >"$dir/zorvikvornrds.conf"
export ZORVIK_RUNTIME_DIR="$W\\rt" ZORVIK_SHM_PREFIX="ZSMOKE$$_" ZORVIK_BOARD_ROOT="$W\\boards" \
  ZORVIK_COMMON_APPDATA="$W\\appdata" ZORVIK_USER_APPDATA="$W\\appdata"

# The UECP port is port 0: the server binds whatever port the system gives and logs its number.
cat >"$dir/run/cfg/$serial/rds_config.xml.1" <<XML
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<config>
    <ports>
        <port Kind="TCP" IP="127.0.0.1" Port="0" ComMode="2" TimeOutSeconds="0" MaxConnections="4"/>
    </ports>
    <rdsencoder/>
</config>
XML
# A server that ended before its log began was not started by wine and is started again.
port=
for attempt in 1 2 3; do
  (cd "$dir" && exec wine "$server" -c -v -C "$W\\zorvikvornrds.conf" </dev/null >"$dir/server.log" 2>&1) &
  server_pid=$!
  for _ in $(seq 600); do
    if [ -f "$dir/server.log" ]; then
      port=$(sed -n 's/.*Starting TCP Server listening at 127\.0\.0\.1:\([0-9]\+\).*/\1/p' \
        "$dir/server.log")
      port=${port%%$'\n'*}
    fi
    [ -z "$port" ] || break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -z "$port" ] || break
  kill -0 "$server_pid" 2>/dev/null && break
  status=0
  wait "$server_pid" || status=$?
  server_pid=
  if grep -qs 'STARTING NEW LOG' "$dir/server.log" || [ "$attempt" -eq 3 ]; then
    fail "the server ended with status $status before it opened its UECP TCP port"
  fi
  sleep 2
done
[ -n "$port" ] || fail "the server did not open its UECP TCP port"

# PS "HELLO   " for the current data set and the first programme (MEC 0x02), sequence 1. The
# port's number is logged once it is bound, a moment before it listens: a refused connect is
# tried again.
frame=FE0000010B02000048454C4C4F202020E31AFF
answer=$(zk_bounded "$limit" "the exchange of the PS frame" python3 - "$port" "$frame" 2>&1 <<'PY'
import socket, sys, time
port, frame = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
for attempt in range(50):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        break
    except ConnectionRefusedError:
        if attempt == 49:
            raise
        time.sleep(0.1)
s.sendall(frame)
answer = b""
# One frame back, up to its end byte FF; a time-out prints what came.
try:
    while not answer.endswith(b"\xff"):
        chunk = s.recv(256)
        if not chunk:
            break
        answer += chunk
except socket.timeout:
    pass
print(answer.hex(" "))
PY
) || fail "the PS frame on port $port: $answer"
# The acknowledgment: message field 18 00 (MEC 0x18, code 0: received OK).
[[ " $answer " == *" 02 18 00 "* ]] || fail "no acknowledgment of the PS frame, got: '$answer'"

# Group 0A carries the PS two characters at a time in block D: "HE", "LL", "O ", "  ".
found=
for _ in $(seq 600); do
  if [ -f "$board/rds.out" ] &&
     grep -qE '^[0-9A-F]{4} 0[0-7][0-9A-F][048C] [0-9A-F]{4} 4845$' "$board/rds.out" &&
     grep -qE '^[0-9A-F]{4} 0[0-7][0-9A-F][159D] [0-9A-F]{4} 4C4C$' "$board/rds.out" &&
     grep -qE '^[0-9A-F]{4} 0[0-7][0-9A-F][26AE] [0-9A-F]{4} 4F20$' "$board/rds.out"; then
    found=1
    break
  fi
  sleep 0.1
done
[ -n "$found" ] || fail "rds.out shows no 0A groups with the new PS"

# --kill asks the server to stop through its pipe. A start of it that wine failed is tried again
# while the server still runs.
for attempt in 1 2 3; do
  status=0
  zk_bounded "$limit" "ZorvikVornRDS --kill" wine "$server" --kill </dev/null >"$dir/kill.log" \
    2>&1 || status=$?
  [ "$status" -ne 0 ] && kill -0 "$server_pid" 2>/dev/null && [ "$attempt" -lt 3 ] || break
  sleep 2
done
[ "$status" -eq 0 ] || fail "--kill ended with status $status: $(cat "$dir/kill.log")"
for _ in $(seq 600); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$server_pid" 2>/dev/null; then fail "the server still runs after --kill"; fi
wait "$server_pid" || fail "the server ended with status $? after --kill"
server_pid=
grep -qs 'PS="HELLO   "' "$dir/run/cfg/$serial"/rds_config.xml.[2-5] ||
  fail "the configuration with the new PS was not saved"
echo "windows-smoke: PS acknowledged, on air, server stopped by --kill, configuration saved"
