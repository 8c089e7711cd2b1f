# Sourced by scripts/test and scripts/ci/sanitizers (bash, from the repository's top folder): the
# services the tests talk to, started for one run and stopped at its end - after a pass, a failure or
# an interruption (Ctrl-C, SIGTERM) - and a check that nothing the run started is still running.
#
#   services_begin NAME          first: sets the traps and the run's mark; NAME prefixes messages
#   services_start avahi pulse   starts each (and the system bus under avahi) and takes its exports;
#                                one that cannot start is reported, and its tests skip
#   services_run CMD [ARGS...]   runs CMD and returns its status; an interruption stops it at once
#   (on exit)                    stops what the run started; the run fails when anything is left
#
# Every program the run starts carries KESTROVANE_TEST_RUN=<mark> in its environment, daemons
# included (they inherit it; /proc/PID/environ shows it), so what is left is found without knowing
# who started what: a test program, a helper a Python suite forgot, a daemon a fault test started
# again. A service that was already running when the run began (started by another run) does not
# carry the mark and is left alone; one that does is stopped through its own script, so its pid and
# lock files go too.

kv_run_name=run
kv_run_mark=""
kv_run_scan=""
kv_run_child=""
kv_run_interrupted=0
# Stopped in this order: the daemons on the system bus before the bus.
kv_run_services=(avahi pulse system-bus)

services_begin() {
  kv_run_name=$1
  kv_run_mark="$$.$(date +%s%N)"
  kv_run_scan=$(mktemp "${TMPDIR:-/tmp}/kv-run.XXXXXX")
  export KESTROVANE_TEST_RUN=$kv_run_mark
  trap services_end EXIT
  trap 'services_interrupted 130 INT' INT
  trap 'services_interrupted 143 TERM' TERM
}

services_start() {
  local s out
  for s in "$@"; do
    [ -x scripts/services/"$s" ] || continue
    if out=$(scripts/services/"$s" start); then
      eval "$out"
      local pid
      pid=$(scripts/services/"$s" pid 2>/dev/null || true)
      if [ -n "$pid" ] && ! services_is_ours "$pid"; then
        echo "$kv_run_name: the $s service (pid $pid) was already running; it is used and left running"
      fi
    else
      echo "$kv_run_name: the $s service could not start here; the tests that need it are skipped"
    fi
  done
}

services_run() {
  # In the background, so that a signal reaches this shell's trap while CMD runs (a trap waits for
  # a command in the foreground to end, and a stuck test would hold it for minutes).
  "$@" &
  kv_run_child=$!
  local status=0
  wait "$kv_run_child" || status=$?
  kv_run_child=""
  return "$status"
}

# True when the process carries this run's mark.
services_is_ours() {
  env -u KESTROVANE_TEST_RUN grep -qzx "KESTROVANE_TEST_RUN=$kv_run_mark" "/proc/$1/environ" 2>/dev/null
}

# Sets kv_run_left to the processes that carry this run's mark, but this shell and those in $@.
# grep runs without the mark, so it never finds itself.
services_marked() {
  kv_run_left=()
  env -u KESTROVANE_TEST_RUN grep -lzx "KESTROVANE_TEST_RUN=$kv_run_mark" /proc/[0-9]*/environ \
    >"$kv_run_scan" 2>/dev/null || true
  local path pid skip
  while IFS= read -r path; do
    pid=${path#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] && continue
    for skip in "$@"; do [ "$pid" = "$skip" ] && continue 2; done
    kill -0 "$pid" 2>/dev/null && kv_run_left+=("$pid")
  done <"$kv_run_scan"
}

# Waits up to $1 tenths of a second for every marked process but those in the rest to end.
services_wait_gone() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    services_marked "$@"
    [ ${#kv_run_left[@]} -eq 0 ] && return 0
    sleep 0.1
  done
  services_marked "$@"
  [ ${#kv_run_left[@]} -eq 0 ]
}

services_interrupted() {
  kv_run_interrupted=1
  echo "$kv_run_name: interrupted (SIG$2); stopping what this run started" >&2
  exit "$1"
}

services_end() {
  local status=$?
  # A second Ctrl-C must not cut the clean-up short (it is bounded), and neither may a step that
  # fails: every one is tried.
  trap '' INT TERM
  set +e
  local s pid daemons=()
  for s in "${kv_run_services[@]}"; do
    pid=$(scripts/services/"$s" pid 2>/dev/null || true)
    [ -n "$pid" ] && services_is_ours "$pid" && daemons+=("$s:$pid")
  done

  # Interrupted: the tests still run (ctest, test programs, helpers, the keyring session). They go
  # first, so that none starts a service again once it is stopped.
  if [ "$kv_run_interrupted" = 1 ] || [ -n "$kv_run_child" ]; then
    local keep=()
    for s in "${daemons[@]}"; do keep+=("${s#*:}"); done
    services_marked "${keep[@]}"
    if [ ${#kv_run_left[@]} -gt 0 ]; then
      kill -TERM "${kv_run_left[@]}" 2>/dev/null || true
      if ! services_wait_gone 100 "${keep[@]}"; then kill -KILL "${kv_run_left[@]}" 2>/dev/null || true; fi
    fi
    [ -n "$kv_run_child" ] && wait "$kv_run_child" 2>/dev/null
    kv_run_child=""
    # A fault test may have just started a daemon again: look once more.
    daemons=()
    for s in "${kv_run_services[@]}"; do
      pid=$(scripts/services/"$s" pid 2>/dev/null || true)
      [ -n "$pid" ] && services_is_ours "$pid" && daemons+=("$s:$pid")
    done
  fi

  for s in "${daemons[@]}"; do
    scripts/services/"${s%%:*}" stop >/dev/null 2>&1 ||
      echo "$kv_run_name: stopping the ${s%%:*} service failed" >&2
  done

  if ! services_wait_gone 50; then
    echo "" >&2
    echo "$kv_run_name: FAILED: processes this run started are still running:" >&2
    ps -o pid=,ppid=,etime=,args= -p "$(
      IFS=,
      echo "${kv_run_left[*]}"
    )" >&2 || true
    echo "$kv_run_name: ending them now" >&2
    kill -KILL "${kv_run_left[@]}" 2>/dev/null || true
    [ "$status" -eq 0 ] && status=1
  fi
  rm -f "$kv_run_scan"
  exit "$status"
}
