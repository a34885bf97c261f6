# Sourced by every script of the test command and the demo, right after its shebang line:
#
#   . "$(dirname "$0")/lib/report.sh"
#
# It sets -Eeuo pipefail and inherit_errexit, and no script that sources it ends with an error in
# silence:
#   - a command whose failure ends the script names itself: the script, the line, the command
#     and its status ("test-windows.sh: line 40: 'wineboot' failed with status 1"); a function
#     that returns a failure is named by the line that called it, as it stands in the script
#     ("run-demo.sh: line 14: 'zk_quiet cmake -S . -B build/release ...' failed with status 1");
#   - a failure inside a command substitution or a subshell ends it there, and is named by the
#     line that ran it (its own messages go to standard error, so they stand above that line);
#   - a script stopped by a signal says which, and the step that was running
#     ("==== packages: stopped by SIGINT after 3 s", "test.sh: stopped by SIGINT during the step
#     'packages'"); it runs its clean-ups and then ends by that same signal (status 130 for
#     SIGINT), so that whatever ran it stops as well. A step that ended with status 130 was
#     stopped by a SIGINT too, and stops the script that ran it in the same way;
#   - a script that ends with a status other than 0 and has said nothing says so at its end.
# zk_fail prints a message and ends the script with status 1; zk_at_exit adds a clean-up that
# runs at the end, in the order given, whatever the end; zk_quiet hides a command's output unless
# it fails; zk_bounded runs a command that waits on something outside the script for at most a
# given time and names what it waited for when that runs out; zk_step runs one named step of a
# longer run and remembers it in zk_failed when it fails.

set -Eeuo pipefail
shopt -s inherit_errexit

zk_script=$(basename "$0")
zk_said=0
zk_cleanups=()
# Paths in BASH_SOURCE are as the script was started, before it changed its folder.
zk_start_dir=$PWD

# The command that starts at LINE of FILE, continuation lines joined, as written there.
zk_source_command() {
  local file=$1 line=$2
  [[ $file == /* ]] || file="$zk_start_dir/$file"
  [ -r "$file" ] || return 1
  awk -v n="$line" 'NR < n { next }
    { sub(/^[[:space:]]+/, "")
      if (sub(/[[:space:]]*\\$/, "")) { printf "%s ", $0; next }
      print; exit }' "$file"
}

zk_on_error() {
  local status=$1 line=$2 command=$3 written
  # The command that ran the subshell fails in turn and is named in the script's own shell.
  [ "$BASH_SUBSHELL" -eq 0 ] || return 0
  # A function that returned a failure leaves its own "return" as the last command; the command
  # that failed is the call at this line, so that is the one named.
  if [[ $command == return || $command == 'return '* ]] &&
     written=$(zk_source_command "${BASH_SOURCE[1]:-$0}" "$line") && [ -n "$written" ]; then
    command=$written
  fi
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
zk_quiet_record=
zk_quiet() {
  local status=0
  zk_quiet_record=$(mktemp "${TMPDIR:-/tmp}/zk-quiet.XXXXXX")
  "$@" >"$zk_quiet_record" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then sed 's/^/  | /' "$zk_quiet_record" >&2; fi
  rm -f "$zk_quiet_record"
  zk_quiet_record=
  return "$status"
}

# zk_bounded SECONDS WHAT COMMAND...: runs a command that waits on something outside the script
# (a server, wine, the network) for at most SECONDS. Past that the command itself (not what it
# started) is sent SIGTERM, and SIGKILL ten seconds later, and WHAT is named as what did not end
# in time; the status is then 124. The command stays in the terminal's process group, so a
# Ctrl+C reaches it as it would without the bound.
zk_bounded() {
  local seconds=$1 what=$2 status=0 begun=$SECONDS
  shift 2
  timeout --foreground -k 10 "$seconds" "$@" || status=$?
  if { [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; } && [ $((SECONDS - begun)) -ge "$seconds" ]
  then
    echo "$zk_script: $what did not end within $seconds s; it was stopped" >&2
    status=124
  fi
  return "$status"
}

# zk_step NAME COMMAND...: runs one step and says how it ended. A failed step is named with its
# status and added to zk_failed; the caller decides whether the run goes on. Returns the step's
# status. A step stopped by SIGINT (status 130: a child script that was stopped by Ctrl+C, or a
# program killed by it) ends this script as the Ctrl+C would have.
zk_failed=()
zk_step_name=
zk_step_begun=0
zk_step() {
  local status=0
  zk_step_name=$1
  zk_step_begun=$SECONDS
  shift
  echo "==== $zk_step_name"
  "$@" || status=$?
  if [ "$status" -eq 130 ]; then zk_on_signal INT 130; fi
  if [ "$status" -eq 0 ]; then
    echo "==== $zk_step_name: passed in $((SECONDS - zk_step_begun)) s"
  else
    echo "==== $zk_step_name: FAILED with status $status after $((SECONDS - zk_step_begun)) s" >&2
    zk_failed+=("$zk_step_name")
  fi
  zk_step_name=
  return "$status"
}

# The clean-ups see the script's end status in zk_status, and zk_signal names the signal that
# stopped the script, if one did.
zk_status=0
zk_signal=
zk_on_exit() {
  zk_status=$?
  local cleanup
  trap - ERR
  # The clean-ups run to their end: each of them is bounded, and one cut short by a second
  # Ctrl+C would leave behind what it was there to remove.
  trap '' INT HUP TERM PIPE
  set +e
  if [ -n "$zk_quiet_record" ]; then rm -f "$zk_quiet_record"; fi
  for cleanup in "${zk_cleanups[@]}"; do "$cleanup"; done
  if [ "$zk_status" -ne 0 ] && [ "$zk_said" = 0 ]; then
    echo "$zk_script: ended with status $zk_status" >&2
  fi
  if [ -n "$zk_signal" ]; then
    # Ended by the signal itself, as a program that does not catch it is: a shell or a loop
    # that ran this script then knows it was stopped and stops too.
    trap - "$zk_signal" EXIT
    kill -s "$zk_signal" "$$"
  fi
  exit "$zk_status"
}

# A signal ends the script with no step called passed: the step that ran is named as stopped.
zk_on_signal() {
  zk_signal=$1
  if [ -n "$zk_step_name" ]; then
    echo "==== $zk_step_name: stopped by SIG$1 after $((SECONDS - zk_step_begun)) s" >&2
    echo "$zk_script: stopped by SIG$1 during the step '$zk_step_name'" >&2
  else
    echo "$zk_script: stopped by SIG$1" >&2
  fi
  zk_said=1
  exit "$2"
}

trap 'zk_on_error $? $LINENO "$BASH_COMMAND"' ERR
trap zk_on_exit EXIT
trap 'zk_on_signal INT 130' INT
trap 'zk_on_signal HUP 129' HUP
trap 'zk_on_signal PIPE 141' PIPE
trap 'zk_on_signal TERM 143' TERM
