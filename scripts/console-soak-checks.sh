# shellcheck shell=bash
# The decisions of scripts/console-soak, each a function of what the soak
# saw (its arguments, or lines on standard input) that prints its finding and
# acts on nothing: the soak sources this file and carries the findings out,
# and tests/tools/soak calls each function with tables of cases. Sourcing it
# runs nothing and needs no program on PATH.

# The programs the soak drives the console and the service with, each as
# program:Debian package. Without xprop no box is ever seen, so that every
# box check would pass unseen.
soak_tools=(xdotool:xdotool xprop:x11-utils curl:curl jq:jq gdb:gdb Xvfb:xvfb setsid:util-linux
  pkill:procps ps:procps)

# The soak's programs that are not on PATH, as "program (package)", one a line.
missing_tools() {
  local entry
  for entry in "${soak_tools[@]}"; do
    command -v "${entry%%:*}" >/dev/null 2>&1 || echo "${entry%%:*} (${entry#*:})"
  done
}

# Whether the console ($1) and the service ($2) still run (1 or 0) once the
# actions are over: a program that ended before the checks, even with status
# 0, fails the run, since the checks would then be skipped.
ended_before_checks() {
  [ "$1" = 1 ] || echo "the console ended before the checks (see console.log)"
  [ "$2" = 1 ] || echo "pelmora-sim ended before the checks (see sim.log)"
}

# A loss asked for ($1: SOAK_LOSS) that the service never dealt: $2 is how
# many datagrams it says it lost ("" when it did not say).
loss_not_dealt() {
  case $2 in
    '' | *[!0-9]*) echo "the service did not tell how many datagrams it lost" ;;
    0) case $1 in *[1-9]*) echo "SOAK_LOSS is $1, yet the service lost no datagram" ;; esac ;;
  esac
}

# Of "PID STAT ARGS" lines (ps -o pid=,stat=,args=) on standard input, those
# of processes that still run. A zombie ("Z") has exited and waits only for
# its parent to reap it, which follows moments after that parent ended.
still_running() {
  local pid stat args
  while read -r pid stat args; do
    [ -n "$pid" ] || continue
    case $stat in Z*) ;; *) echo "$pid $stat $args" ;; esac
  done
}
