# Sourced by every script of the test command and the demo, right after its shebang line:
#
#   . "$(dirname "$0")/lib/report.sh"
#
# It sets -Eeuo pipefail, and no script that sources it ends with an error in silence:
#   - a command whose failure ends the script names itself: the script, the line, the command
#     and its status ("test-windows.sh: line 40: 'wineboot' failed with status 1");
#   - a failure inside a command substitution or a subshell is named by the line that ran it
#     (its own messages go to standard error, so they stand above that line);
#   - a script killed by a signal says which;
#   - a script that ends with a status other than 0 and has said nothing says so at its end.
# zk_fail prints a message and ends the script with status 1; zk_at_exit adds a clean-up that
# runs at the end, in the order given, whatever the end; zk_quiet hides a command's output unless
# it fails; zk_step runs one named step of a longer
# run and remembers it in zk_failed when it fails.

set -Eeuo pipefail

zk_script=$(basename "$0")
zk_said=0
zk_cleanups=()

zk_on_error() {
  local status=$1 line=$2 command=$3
  # The command that ran the subshell fails in turn and is named in the script's own shell.
  [ "$BASH_SUBSHELL" -eq 0 ] || return 0
  echo "$zk_script: line $line: '$command' failed with status $status" >&2
  zk_said=1
}

zk_fail() {
  echo "$zk_script: $*" >&2
  zk_said=1
  exit 1
}

zk_at_exit() { zk_cleanups+=("$1"); }

# zk_quiet COMMAND...: runs a command whose output matters only when it fails, and then shows it.
zk_quiet() {
  local record status=0
  record=$(mktemp "${TMPDIR:-/tmp}/zk-quiet.XXXXXX")
  "$@" >"$record" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then sed 's/^/  | /' "$record" >&2; fi
  rm -f "$record"
  return "$status"
}

# zk_step NAME COMMAND...: runs one step and says how it ended. A failed step is named with its
# status and added to zk_failed; the caller decides whether the run goes on. Returns the step's
# status.
zk_failed=()
zk_step() {
  local name=$1 status=0 begun=$SECONDS
  shift
  echo "==== $name"
  "$@" || status=$?
  if [ "$status" -eq 0 ]; then
    echo "==== $name: passed in $((SECONDS - begun)) s"
  else
    echo "==== $name: FAILED with status $status after $((SECONDS - begun)) s" >&2
    zk_failed+=("$name")
  fi
  return "$status"
}

# The clean-ups see the script's end status in zk_status.
zk_status=0
zk_on_exit() {
  zk_status=$?
  local cleanup
  trap - ERR
  set +e
  for cleanup in "${zk_cleanups[@]}"; do "$cleanup"; done
  if [ "$zk_status" -ne 0 ] && [ "$zk_said" = 0 ]; then
    echo "$zk_script: ended with status $zk_status" >&2
  fi
  exit "$zk_status"
}

zk_on_signal() {
  echo "$zk_script: stopped by SIG$1" >&2
  zk_said=1
  exit "$2"
}

trap 'zk_on_error $? $LINENO "$BASH_COMMAND"' ERR
trap zk_on_exit EXIT
trap 'zk_on_signal HUP 129' HUP
trap 'zk_on_signal PIPE 141' PIPE
trap 'zk_on_signal TERM 143' TERM
