# Helpers the load scripts share; sourced, not run.

# cpu_sets N: splits the first N*CPUS CPUs of this process's affinity mask into N sets of CPUS
# each (fewer per set when the mask is smaller); `set_of I` then prints set I as "a,b,c".
cpu_sets() {
  local n=$1
  mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
  if [ "${#cpus[@]}" -lt $((n * CPUS)) ]; then
    CPUS=$(( ${#cpus[@]} / n ))
    [ "$CPUS" -ge 1 ] || { echo "need at least $n CPUs" >&2; exit 1; }
  fi
}
set_of() { local from=$(( $1 * CPUS )); local IFS=,; echo "${cpus[*]:$from:$CPUS}"; }

# A port on 127.0.0.1 that nothing listens on now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# Waits (up to 5 s) until something listens on 127.0.0.1:PORT.
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2; exit 1
}

# Largest resident set of the gateway ($gw_pid) while a measurement runs, in kB:
# start_rss ... stop_rss (uses $work for its figure).
start_rss() {
  echo 0 >"$work/rss"
  ( while kill -0 "$gw_pid" 2>/dev/null; do
      kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$gw_pid/status" 2>/dev/null || echo 0)
      [ "${kb:-0}" -gt "$(cat "$work/rss")" ] && echo "$kb" >"$work/rss"
      sleep 0.2
    done ) &
  sampler=$!
}
stop_rss() { kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true; cat "$work/rss"; }
