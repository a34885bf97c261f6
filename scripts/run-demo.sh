#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server in the console on a simulated board
# that lives in a temporary folder, with a UECP TCP port and the debug port open.
#
#   ./scripts/run-demo.sh
#
# ZORVIK_DEMO_KEEP=1 keeps the temporary folder (board, configuration copies, log) after the
# server has ended.
. "$(dirname "$0")/lib/report.sh"
cd "$(dirname "$0")/.."
top=$(pwd)

./scripts/install-deps.sh
zk_quiet cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=OFF \
  -DZORVIK_BENCH=OFF
cmake --build build/release -j"$(nproc)"

server="$top/build/release/server/ZorvikVornRDS"
simboard="$top/build/release/tools/zorvik-simboard"
for program in "$server" "$simboard"; do
  if [ ! -x "$program" ]; then
    zk_fail "$program was not built"
  fi
done

serial=0A0B0C0D
demo=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-demo.XXXXXX")
cleanup() {
  if [ "${ZORVIK_DEMO_KEEP:-0}" = 1 ]; then
    echo "The demo folder is kept: $demo"
  else
    rm -rf "$demo"
  fi
}
zk_at_exit cleanup

# ---- the simulated board
board=$("$simboard" create --root "$demo/boards" --family pci --serial "$serial" \
  --project FM_RDS --name "Zorvik demo board")

# ---- free TCP ports on the loopback address (a port someone answers on is taken; so is one whose
# listener is too busy to answer within two seconds, where a connect would wait for minutes)
port_taken() {
  local status=0
  # shellcheck disable=SC2016  # $1 is the inner shell's
  timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' port_taken "$1" 2>/dev/null || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 124 ]
}
free_port() {
  local port=$1 other=${2:-0}
  while [ "$port" -le 65535 ]; do
    if [ "$port" != "$other" ] && ! port_taken "$port"; then
      echo "$port"
      return 0
    fi
    port=$((port + 1))
  done
  echo "run-demo: no free TCP port from $1 on" >&2
  return 1
}
uecp_port=$(free_port 3005)
debug_port=$(free_port 3006 "$uecp_port")

# ---- settings and the board's first configuration copy: one UECP TCP port, answering with
# acknowledgments (communication mode 2), and a station (PI, PS, PTY) on the air from the first
# group, since decoders drop groups with PI 0000 and would show nothing until a PI is sent
run="$demo/run"
demo_pi=C0DE
cfg="$run/cfg"
mkdir -p "$cfg/$serial" "$demo/rt" "$demo/appdata"
cat >"$demo/zorvikvornrds.conf" <<EOF
RUN = $run
CFG = %%RUN%%/cfg
PRODUCTS = %%RUN%%/Products
EOF
cat >"$cfg/$serial/rds_config.xml.1" <<EOF
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<config>
    <ports>
        <port Kind="TCP" IP="127.0.0.1" Port="$uecp_port" ComMode="2" TimeOutSeconds="0" MaxConnections="10"/>
    </ports>
    <rdsencoder>
        <datasets CurrentDataSet="1">
            <dataset DSN="1">
                <programmes>
                    <programme Enable="true" PSN="1" PI="$demo_pi" PS="ZORVIK  " PTY="10"/>
                </programmes>
            </dataset>
        </datasets>
    </rdsencoder>
</config>
EOF

# ---- UECP frames (IEC 62106 UECP frame format): FE, then address, sequence counter, length,
# message field and CRC-16 (polynomial 0x1021, start 0xFFFF, inverted) with FD/FE/FF stuffed
# as FD 00/01/02, then FF. Prints the frame as a printf format.
uecp_frame() {
  local sqc=$1
  shift
  local body=(0 0 "$sqc" "$#" "$@") crc=0xFFFF b i out='\xFE'
  for b in "${body[@]}"; do
    crc=$((crc ^ (b << 8)))
    for i in 1 2 3 4 5 6 7 8; do
      if ((crc & 0x8000)); then crc=$((((crc << 1) ^ 0x1021) & 0xFFFF)); else crc=$(((crc << 1) & 0xFFFF)); fi
    done
  done
  crc=$((crc ^ 0xFFFF))
  body+=($((crc >> 8)) $((crc & 0xFF)))
  for b in "${body[@]}"; do
    if ((b >= 0xFD)); then out+=$(printf '\\x%02X\\x%02X' 0xFD $((b - 0xFD))); else out+=$(printf '\\x%02X' "$b"); fi
  done
  printf '%s\\xFF' "$out"
}
text_bytes() {
  local text=$1 i
  for ((i = 0; i < ${#text}; i++)); do printf '%d ' "'${text:i:1}"; done
}
# PS "HELLO   " (element 02) and radiotext "Hello from Zorvik" (element 0A: length, then a
# flags byte 00), for the current data set and the first programme.
ps_frame=$(uecp_frame 1 0x02 0 0 $(text_bytes "HELLO   "))
rt_text="Hello from Zorvik"
rt_frame=$(uecp_frame 2 0x0A 0 0 $((${#rt_text} + 1)) 0 $(text_bytes "$rt_text"))

cat <<EOF

================================================================================
ZorvikVornRDS demo
  simulated board  $board
  configuration    $cfg/$serial/rds_config.xml.<1..5>
  UECP TCP port    127.0.0.1:$uecp_port (acknowledges every frame)
  debug port       127.0.0.1:$debug_port (16-byte frames of every group on air)
  station          PI $demo_pi, PS "ZORVIK  ", PTY 10 (pop music)

Send a PS, from another terminal (prints the acknowledgment frame, ...18 00... = OK):
  bash -c 'exec 3<>/dev/tcp/127.0.0.1/$uecp_port; printf "$ps_frame" >&3; timeout 1 cat <&3 | od -An -tx1'
Send a radiotext:
  bash -c 'exec 3<>/dev/tcp/127.0.0.1/$uecp_port; printf "$rt_frame" >&3; timeout 1 cat <&3 | od -An -tx1'

Watch the groups on air (RDS Spy hex lines "PPPP BBBB CCCC DDDD"):
  tail -F $board/rds.out
or as the debug port sends them:
  bash -c 'exec 3<>/dev/tcp/127.0.0.1/$debug_port; od -An -tx1 -w16 -v <&3'

Stop the server with Ctrl+C; it saves the configuration before it ends.
================================================================================

EOF

export ZORVIK_RUNTIME_DIR="$demo/rt"
export ZORVIK_SHM_PREFIX="ZDEMO$$_"
export ZORVIK_BOARD_ROOT="$demo/boards"
export ZORVIK_COMMON_APPDATA="$demo/appdata"
# Ctrl+C goes to the server too; this shell only waits for it, then cleans up.
trap 'true' INT TERM
status=0
(cd "$demo" && exec "$server" -c -v -C "$demo/zorvikvornrds.conf" --debugport "$debug_port") ||
  status=$?
exit "$status"
