#!/usr/bin/env bash
# Smoke test of the Windows programs under wine: a simulated board in a temporary folder (Z:\
# paths), the server with a UECP TCP port on the loopback address, a PS frame that must be
# acknowledged and show up in the board's groups, then "--kill", which stops the server through
# its pipe, after which the configuration must have been saved.
#
#   ./scripts/windows-smoke.sh BUILD_DIR       (WINEPREFIX set, wineserver running)
set -euo pipefail
build=$(cd "${1:?usage: windows-smoke.sh BUILD_DIR}" && pwd)
server="$build/server/ZorvikVornRDS.exe"
simboard="$build/tools/zorvik-simboard.exe"
dir=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-smoke.XXXXXX")
server_pid=
fail() {
  echo "windows-smoke: $*" >&2
  [ -f "$dir/server.log" ] && sed 's/^/  server: /' "$dir/server.log" >&2
  exit 1
}
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

win() { winepath -w "$1" 2>/dev/null; }
W=$(win "$dir")
serial=0A0B0C0D
wine "$simboard" create --root "$W\\boards" --family pci --serial "$serial" --project FM_RDS \
  --period-us 5000 </dev/null >/dev/null || fail "zorvik-simboard failed"
board="$dir/boards/pci/$serial"
[ -f "$board/Driver" ] || fail "no board folder"

mkdir -p "$dir/run/cfg/$serial" "$dir/rt" "$dir/appdata"
printf 'RUN = %s\\run\nCFG = %%%%RUN%%%%\\cfg\nPRODUCTS = %%%%RUN%%%%\\Products\n' "$W" >"$dir/zorvikvornrds.conf"
export ZORVIK_RUNTIME_DIR="$W\\rt" ZORVIK_SHM_PREFIX="ZSMOKE$$_" ZORVIK_BOARD_ROOT="$W\\boards" \
  ZORVIK_COMMON_APPDATA="$W\\appdata" ZORVIK_USER_APPDATA="$W\\appdata"

# The server binds the port itself; a port somebody else holds shows as no listening line, and
# the run is tried again on another one.
port=
for attempt in 1 2 3; do
  candidate=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
  cat >"$dir/run/cfg/$serial/rds_config.xml.1" <<XML
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<config>
    <ports>
        <port Kind="TCP" IP="127.0.0.1" Port="$candidate" ComMode="2" TimeOutSeconds="0" MaxConnections="4"/>
    </ports>
    <rdsencoder/>
</config>
XML
  (cd "$dir" && exec wine "$server" -c -v -C "$W\\zorvikvornrds.conf" </dev/null >"$dir/server.log" 2>&1) &
  server_pid=$!
  for _ in $(seq 100); do
    if grep -q "Starting TCP Server listening at 127.0.0.1:$candidate" "$dir/server.log"; then
      port=$candidate
      break
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] && break
  wine "$server" --kill </dev/null >/dev/null 2>&1 || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
[ -n "$port" ] || fail "the server did not open its UECP TCP port"

# PS "HELLO   " for the current data set and the first programme (MEC 0x02), sequence 1.
frame='\xFE\x00\x00\x01\x0B\x02\x00\x00\x48\x45\x4C\x4C\x4F\x20\x20\x20\xE3\x1A\xFF'
answer=$(bash -c "exec 3<>/dev/tcp/127.0.0.1/$port; printf '$frame' >&3; timeout 2 cat <&3 | od -An -tx1" | tr -s ' \n' ' ')
# The acknowledgment: message field 18 00 (MEC 0x18, code 0: received OK).
[[ "$answer" == *" 02 18 00 "* ]] || fail "no acknowledgment, got: $answer"

# Group 0A carries the PS two characters at a time in block D: "HE", "LL", "O ", "  ".
found=
for _ in $(seq 100); do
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

wine "$server" --kill </dev/null >"$dir/kill.log" 2>&1 || fail "--kill failed: $(cat "$dir/kill.log")"
for _ in $(seq 100); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$server_pid" 2>/dev/null; then fail "the server still runs after --kill"; fi
wait "$server_pid" || fail "the server ended with an error"
server_pid=
grep -qs 'PS="HELLO   "' "$dir/run/cfg/$serial"/rds_config.xml.[2-5] ||
  fail "the configuration with the new PS was not saved"
echo "windows-smoke: PS acknowledged, on air, server stopped by --kill, configuration saved"
