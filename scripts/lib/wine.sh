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

# A persistent wineserver for $WINEPREFIX (the folder must exist), detached from the script's
# streams and session: a wine process that inherited them would hold the caller's output pipe
# open for ever. The server puts itself in the background once it serves; status 2 means one
# serves the prefix already.
wine_server_start() {
  local status=0
  setsid -w wineserver -p </dev/null >/dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 2 ]
}

# Ends the prefix's wineserver and every wine process of it, and waits until it is gone. Nothing
# to end is no failure.
wine_server_stop() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}

# Makes the fresh prefix $WINEPREFIX ready for the tests: a persistent wineserver and wine's
# services. The session that made the prefix hands out no start or stop rights on services
# created in it; a second session on the finished prefix does, so the server is started again.
wine_prefix_ready() {
  wine_try "starting the wineserver" wine_server_start &&
    wine_try "wineboot -i (making the prefix)" setsid -w wineboot -i >/dev/null &&
    wine_server_stop &&
    wine_try "starting the wineserver again" wine_server_start &&
    wine_try "wineboot (starting wine's services)" setsid -w wineboot >/dev/null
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
