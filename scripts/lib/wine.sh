# Sourced, after report.sh, by the scripts that run the Windows programs under wine.

# wine_try WHAT COMMAND...: runs a wine helper (wineboot, a wineserver start, wine cmd), which on
# its first use in a prefix can fail while wine still sets the prefix up or a wineserver starts
# or ends. It is tried three times, two seconds apart. On success its standard output is passed
# on; when every try failed, WHAT and what the last try printed are shown and its status is
# returned.
wine_try() {
  local what=$1 attempt status=0 record
  shift
  record=$(mktemp -d "${TMPDIR:-/tmp}/wine-try.XXXXXX")
  for attempt in 1 2 3; do
    status=0
    "$@" </dev/null >"$record/out" 2>"$record/err" || status=$?
    if [ "$status" -eq 0 ]; then
      cat "$record/out"
      rm -rf "$record"
      return 0
    fi
    if [ "$attempt" -lt 3 ]; then sleep 2; fi
  done
  {
    echo "$zk_script: $what failed three times, the last time with status $status; it printed:"
    sed 's/^/  | /' "$record/out" "$record/err"
  } >&2
  rm -rf "$record"
  return "$status"
}

# How long the waits on wine's helpers may take, in seconds. A busy machine may take many times
# longer than a quiet one: these bounds only catch a hang, which would otherwise hold the run
# until whatever runs it gives up.
wine_start_limit=120
wine_boot_limit=300
wine_stop_limit=60

# A persistent wineserver for $WINEPREFIX (the folder must exist), detached from the script's
# streams and session: a wine process that inherited them would hold the caller's output pipe
# open for ever. The server puts itself in the background once it serves; status 2 means one
# serves the prefix already.
wine_server_start() {
  local status=0
  # shellcheck disable=SC2016  # the streams are the inner shell's
  zk_bounded "$wine_start_limit" "'wineserver -p' (putting itself in the background)" \
    setsid -w sh -c 'exec wineserver -p </dev/null >/dev/null 2>&1' || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 2 ]
}

# The processes of $WINEPREFIX (its wineserver and wine programs, all started with it in their
# environment), leaving out this shell and the ones that run it. Read in this shell alone: a
# helper program started for it would carry the variable too.
wine_prefix_pids() {
  local keep=" " pid=$BASHPID stat file vars var
  while [ "$pid" -gt 1 ] && { read -r stat <"/proc/$pid/stat"; } 2>/dev/null; do
    keep+="$pid "
    stat=${stat##*) }
    stat=${stat#* }
    pid=${stat%% *}
  done
  for file in /proc/[0-9]*/environ; do
    pid=${file#/proc/}
    pid=${pid%/environ}
    [[ $keep != *" $pid "* ]] || continue
    { mapfile -d '' -t vars <"$file"; } 2>/dev/null || continue
    for var in "${vars[@]}"; do
      if [ "$var" = "WINEPREFIX=$WINEPREFIX" ]; then
        echo "$pid"
        break
      fi
    done
  done
}

# "1234 (wineserver), 1240 (wine64-preloader)" for the given processes.
wine_describe_pids() {
  ps -o pid=,comm= -p "${*// /,}" | awk '{ printf "%s%s (%s)", (NR > 1 ? ", " : ""), $1, $2 }'
}

# Ends the prefix's wineserver and every wine process of it, and waits until it is gone. Nothing
# to end is no failure. A server that is still there when the wait runs out is named, and it and
# the prefix's wine processes are killed; returns 1 when something of them is left all the same.
wine_server_stop() {
  local status=0 pids left=
  # Both are silent when no server is there to end.
  zk_bounded "$wine_stop_limit" "'wineserver -k' for $WINEPREFIX" wineserver -k || true
  zk_bounded "$wine_stop_limit" \
    "the wineserver of $WINEPREFIX, after 'wineserver -k' (waited for with 'wineserver -w')," \
    wineserver -w || status=$?
  [ "$status" -eq 124 ] || return 0
  pids=$(wine_prefix_pids)
  pids=${pids//$'\n'/ }
  if [ -z "$pids" ]; then
    echo "$zk_script: no process of $WINEPREFIX is left to kill" >&2
    return 0
  fi
  echo "$zk_script: killing what is left of it: $(wine_describe_pids "$pids")" >&2
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  for _ in $(seq 50); do
    left=$(wine_prefix_pids)
    left=${left//$'\n'/ }
    [ -n "$left" ] || break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "$zk_script: could not kill $(wine_describe_pids "$left")" >&2
    return 1
  fi
  echo "$zk_script: killed them; nothing of $WINEPREFIX is left" >&2
}

# Ends the prefix's wineserver and removes the prefix with the server folder that belongs to it.
# Debian's wine makes that folder ("wine-XXXXXX", holding the server's socket and lock) in the
# temp folder, names it in the prefix's file "wineserver" and never removes it. Only the folder so
# named goes, and only once no server of the prefix is left to use it.
wine_prefix_remove() {
  local name= stopped=0
  wine_server_stop || stopped=$?
  if [ -f "$WINEPREFIX/wineserver" ]; then name=$(<"$WINEPREFIX/wineserver"); fi
  if [[ $stopped -eq 0 && $name == wine-* && $name != */* && -d ${TMPDIR:-/tmp}/$name ]]; then
    rm -rf "${TMPDIR:-/tmp}/$name"
  fi
  rm -rf "$WINEPREFIX"
}

# Makes the fresh prefix $WINEPREFIX ready for the tests: a persistent wineserver and wine's
# services. The session that made the prefix hands out no start or stop rights on services
# created in it; a second session on the finished prefix does, so the server is started again.
wine_prefix_ready() {
  wine_try "starting the wineserver" wine_server_start &&
    wine_try "wineboot -i (making the prefix)" \
      zk_bounded "$wine_boot_limit" "wineboot -i" setsid -w wineboot -i >/dev/null &&
    wine_server_stop &&
    wine_try "starting the wineserver again" wine_server_start &&
    wine_try "wineboot (starting wine's services)" \
      zk_bounded "$wine_boot_limit" "wineboot" setsid -w wineboot >/dev/null
}

# The Windows form of an absolute Unix path, through drive Z:, which every prefix maps to /.
# Worked out here rather than by winepath, so that no wine process can fail on it.
wine_windows_path() {
  local path=$1
  if [ "$(readlink "$WINEPREFIX/dosdevices/z:")" != / ]; then
    echo "$zk_script: drive Z: of $WINEPREFIX does not lead to /" >&2
    return 1
  fi
  printf 'Z:%s\n' "${path//\//\\}"
}

# The Unix path of a drive-letter path ("C:\ProgramData"), through the prefix's drive links.
wine_unix_path() {
  local path=$1 drive target
  drive=${path:0:1}
  target=$(readlink -f "$WINEPREFIX/dosdevices/${drive,,}:") || target=
  if [[ $path != [A-Za-z]:* || -z $target || ! -d $target ]]; then
    echo "$zk_script: $path is on no drive of $WINEPREFIX" >&2
    return 1
  fi
  local rest=${path:2}
  printf '%s%s\n' "$target" "${rest//\\//}"
}
