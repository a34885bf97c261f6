#!/usr/bin/env bash
# Carrover under wine as a Windows user runs it: a fresh wine prefix, no ZORVIK_* overrides, so
# the folders come from the shell (common application data, the user's roaming application
# data). The old configuration is named in the common folder's .conf with drive-letter paths
# ("C:\..." and "C:/..."), the per-user settings lie in the roaming folder, and the log folder and
# the upgrade folders have non-ASCII names. Everything must be carried over and each run's log
# must be a UTF-16 text file in the folder asked for.
#
#   ./scripts/windows-carrover.sh BUILD_DIR
. "$(dirname "$0")/lib/report.sh"
. "$(dirname "$0")/lib/wine.sh"
build=$(cd "${1:?usage: windows-carrover.sh BUILD_DIR}" && pwd)
carrover="$build/carrover/Carrover.exe"
[ -f "$carrover" ] || zk_fail "no $carrover"

# Wine takes the arguments' bytes in the locale's character set.
if locale -a 2>/dev/null | grep -qix 'c.utf-\?8'; then export LC_ALL=C.UTF-8; fi
for name in $(env | sed -n 's/^\(ZORVIK_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$name"; done

prefix=$(mktemp -d "${TMPDIR:-/tmp}/carrover-wine.XXXXXX")
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
zk_at_exit wine_prefix_remove
failed=0
fail() {
  echo "windows-carrover: $*" >&2
  failed=1
}
wine_prefix_ready || zk_fail "the wine prefix $prefix could not be made ready"
# Bounds in this script only catch a hang: a busy machine may take many times longer than a quiet
# one.
limit=120

# Where this prefix's shell puts the two folders.
folders=$(wine_try "asking wine's shell for its folders" \
  zk_bounded "$limit" "wine cmd" wine cmd /c 'echo %ProgramData% %APPDATA%')
read -r common roaming <<<"${folders//$'\r'/}"
[[ $common == [A-Za-z]:\\* && $roaming == [A-Za-z]:\\* ]] ||
  zk_fail "no shell folders from wine: '$common' '$roaming'"
U_COMMON=$(wine_unix_path "$common")
U_ROAMING=$(wine_unix_path "$roaming")
C=$(wine_unix_path 'C:\')

logdir='C:\Протокол é'
mkdir -p "$C/Протокол é"
# The old places: the encoder's and the alarm product's configuration on drive C:.
mkdir -p "$C/Vorn Alt/cfg" "$C/Pellor Alt/cfg" "$U_COMMON/ZORVIK/Zorvik Pellor/Log"
echo '<boards/>' >"$C/Vorn Alt/cfg/boards.xml"
echo 'alarm' >"$C/Pellor Alt/cfg/alarm.xml"
echo 'log line' >"$U_COMMON/ZORVIK/Zorvik Pellor/Log/pellor.log"
printf 'CFG = C:\\Vorn Alt\\cfg\r\n' >"$U_COMMON/ZORVIK/zorvikvornrds.conf"
printf 'CFG=C:/Pellor Alt/cfg\r\nLOG=%%%%ALLUSERCFG%%%%\\Log\r\n' >"$U_COMMON/ZORVIK/zorvikpellor.conf"
# The remote-control program's per-user settings.
mkdir -p "$U_ROAMING/ZORVIK"
echo '<gateway/>' >"$U_ROAMING/ZORVIK/gateway.xml"
echo 'connection' >"$U_ROAMING/ZORVIK/connection.zks"
# Upgrade packages in folders with non-ASCII names.
mkdir -p "$C/Протокол é/Пакеты" "$C/Протокол é/Neu ü"
echo 'v1' >"$C/Протокол é/Пакеты/p1.zkupg"
echo 'old only' >"$C/Протокол é/Пакеты/p2.zkupg"
echo 'v2' >"$C/Протокол é/Neu ü/p1.zkupg"

# Runs Carrover with the log folder and the arguments given; compares the log with the lines
# given after "--".
run() {
  local args=() expected=()
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  expected=("$@")
  local log="$C/Протокол é/Carrover.log"
  rm -f "$log"
  # Carrover writes its log before it does anything else: a run that failed without one was not
  # started by wine and is started again.
  local attempt status
  for attempt in 1 2 3; do
    status=0
    zk_bounded "$limit" "Carrover ${args[0]}" wine "$carrover" "$logdir" "${args[@]}" </dev/null \
      >"$prefix/carrover.out" 2>&1 || status=$?
    [ "$status" -ne 0 ] && [ ! -e "$log" ] && [ "$attempt" -lt 3 ] || break
    sleep 2
  done
  [ "$status" -eq 0 ] || fail "${args[0]}: exit code $status: $(cat "$prefix/carrover.out")"
  if [ ! -f "$log" ]; then
    fail "${args[0]}: no Carrover.log in $logdir"
    return
  fi
  # A wide text file: byte-order mark, UTF-16LE, CR LF line ends.
  [ "$(head -c2 "$log" | od -An -tx1 | tr -d ' \n')" = fffe ] ||
    fail "${args[0]}: the log does not start with the UTF-16LE byte-order mark"
  local want got
  want=$(printf '%s\r\n' "${expected[@]}")
  got=$(iconv -f UTF-16 -t UTF-8 "$log" 2>&1) || fail "${args[0]}: the log is not UTF-16: $got"
  if [ "$got" != "$want" ]; then
    fail "${args[0]}: log differs"
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") | sed 's/^/  /' >&2 || true
  fi
}

vorn="$common\\ZORVIK\\Vorn RDS Extension\\"
run VornRDSUpdate -- '*** Carrover' 'Call VornRDSUpdate' "cfg $common\\ZORVIK" \
  'ParseConfFile zorvikvornrds.conf' "new_data_path $common\\ZORVIK" "new_data_path $vorn" \
  "$vorn not exist create" "Cfg C:\\Vorn Alt\\cfg ${vorn}Cfg"
[ -f "$U_COMMON/ZORVIK/Vorn RDS Extension/Cfg/boards.xml" ] && [ ! -e "$C/Vorn Alt/cfg" ] ||
  fail "VornRDSUpdate: the old configuration was not moved"

pellor="$common\\ZORVIK\\Pellor\\"
run PellorUpdate -- '*** Carrover' 'Call PellorUpdate' "cfg $common\\ZORVIK" \
  'ParseConfFile zorvikpellor.conf' "new_data_path $common\\ZORVIK" "new_data_path $pellor" \
  "$pellor not exist create" "Cfg C:\\Pellor Alt\\cfg ${pellor}Cfg" \
  "Log $common\\ZORVIK\\Zorvik Pellor\\Log ${pellor}Log"
[ -f "$U_COMMON/ZORVIK/Pellor/Cfg/alarm.xml" ] && [ -f "$U_COMMON/ZORVIK/Pellor/Log/pellor.log" ] &&
  [ ! -e "$C/Pellor Alt/cfg" ] || fail "PellorUpdate: the old configuration and log were not moved"

run FennickUpdateZORVIK -- '*** Carrover' 'Call FennickUpdateZORVIK' \
  "old_data_path $roaming\\ZORVIK" "new_data_path $roaming\\ZORVIK" \
  "new_data_path $roaming\\ZORVIK\\Fennick" "$roaming\\ZORVIK\\Fennick not exist create"
[ -f "$U_ROAMING/ZORVIK/Fennick/gateway.xml" ] && [ -f "$U_ROAMING/ZORVIK/Fennick/connection.zks" ] &&
  [ ! -e "$U_ROAMING/ZORVIK/gateway.xml" ] || fail "FennickUpdateZORVIK: the per-user settings were not moved"

upg="$logdir\\Пакеты"
src="$logdir\\Neu ü"
run FennickUpgradesFiles "$upg" "$src" -- '*** Carrover' 'Call FennickUpgradesFiles' "$upg $src" \
  "upg_fennick_dir $upg\\" "upg_src_dir $src\\" 'upg_fennick_dir not exist create'
[ "$(cat "$C/Протокол é/Пакеты/p1.zkupg")" = v2 ] &&
  [ "$(cat "$C/Протокол é/Пакеты/Archives/p2.zkupg")" = 'old only' ] ||
  fail "FennickUpgradesFiles: the packages were not replaced and archived"

[ "$failed" = 0 ] || zk_fail "Carrover did not carry everything over (see above)"
echo "windows-carrover: configuration, per-user settings and packages carried over from the shell folders; logs written in $logdir"
