#!/usr/bin/env bash
# Streaming benchmark: a mock upstream sending server-sent events (EVENTS events of about 100
# bytes, one every INTERVAL ms, then usage and [DONE]), the gateway in front of it, and nginx
# with proxy_buffering off in front of the same mock as the baseline. The load client, nginx,
# the gateway and the mock each run on their own CPU set.
#
# Prints, side by side for the same run:
#   time to first byte at one connection (a second mock sends its first event at once),
#   STREAMS concurrent streams over HTTP/1.1 and over h2c, every answer checked by hash,
#   resident memory per open stream (proportional set size, peak during the run less idle),
#   CPU seconds per relayed megabyte.
#
#   bash bench/stream/run.sh
#   CPUS=2 STREAMS=1000 EVENTS=100 bash bench/stream/run.sh
#   TOLLMARK_BIN=/tmp/tollmark-before bash bench/stream/run.sh  # a given gateway binary
#
# Everything listens on 127.0.0.1 only and is stopped (by pid) when the script ends.
set -euo pipefail
cd "$(dirname "$0")/../.."

CPUS=${CPUS:-3}
STREAMS=${STREAMS:-2000}
EVENTS=${EVENTS:-200}
INTERVAL=${INTERVAL:-5}
TTFB_COUNT=${TTFB_COUNT:-2000}

TOLLMARK_BENCH=1 bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-bench}
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ] || ! grep -q 'TOLLMARK_BUILD_BENCH:BOOL=ON' "$BUILD_DIR/CMakeCache.txt"; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLLMARK_BUILD_TESTS=OFF -DTOLLMARK_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD_DIR" --target tollmark stream_mock_upstream stream_bench_client >/dev/null
bin=${TOLLMARK_BIN:-$BUILD_DIR/tollmark}
mock=$BUILD_DIR/bench/stream/stream_mock_upstream
client=$BUILD_DIR/bench/stream/stream_bench_client

# Two descriptors per relayed stream in each proxy, one per stream in the client and the mock:
# as many as the hard limit allows.
ulimit -n "$(ulimit -Hn)"
nofile=$(ulimit -n)
[ "$nofile" -ge $((2 * STREAMS + 256)) ] || echo "warning: only $nofile descriptors for $STREAMS streams" >&2

source bench/common.sh
cpu_sets 4
load_cpus=$(set_of 0); nginx_cpus=$(set_of 1); gw_cpus=$(set_of 2); mock_cpus=$(set_of 3)

work=$(mktemp -d /tmp/tollmark-stream-bench-XXXXXX)
pids=()
nginx_pid=; gw_pid=
stop_servers() {
  for p in $nginx_pid $gw_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  nginx_pid=; gw_pid=
}
cleanup() {
  stop_servers
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mock_port=$(free_port); fast_port=$(free_port)
ng_h1=$(free_port); ng_h2=$(free_port); ng_fast_h1=$(free_port); ng_fast_h2=$(free_port); gw_port=$(free_port)

taskset -c "$mock_cpus" "$mock" "$mock_port" "$EVENTS" "$INTERVAL" "$CPUS" &
pids+=($!)
taskset -c "$mock_cpus" "$mock" "$fast_port" 1 0 1 &
pids+=($!)

cat >"$work/nginx.conf" <<CONF
worker_processes $CPUS;
worker_rlimit_nofile $nofile;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 1000000;
  upstream mock { server 127.0.0.1:$mock_port; keepalive 4096; }
  upstream fast { server 127.0.0.1:$fast_port; keepalive 64; }
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  proxy_buffering off;
  http2_max_concurrent_streams 100;
  server {
    listen 127.0.0.1:$ng_h1;
    listen 127.0.0.1:$ng_h2 http2;
    location / { proxy_pass http://mock; }
  }
  server {
    listen 127.0.0.1:$ng_fast_h1;
    listen 127.0.0.1:$ng_fast_h2 http2;
    location / { proxy_pass http://fast; }
  }
}
CONF
cat >"$work/gateway.yaml" <<CONF
server:
  bind: "127.0.0.1:$gw_port"
  upstream_url: "http://127.0.0.1:$mock_port/v1"
upstreams:
  - name: fast
    url: "http://127.0.0.1:$fast_port/v1"
    models: ["gpt-fast"]
logging:
  level: warn
CONF

# Fresh nginx and gateway processes, so that each run's memory is measured from a cold start.
start_servers() {
  stop_servers
  taskset -c "$nginx_cpus" nginx -c "$work/nginx.conf" -p "$work" &
  nginx_pid=$!
  taskset -c "$gw_cpus" "$bin" --config "$work/gateway.yaml" >"$work/gateway.log" 2>&1 &
  gw_pid=$!
  for p in $ng_h1 $ng_h2 $ng_fast_h1 $ng_fast_h2 $gw_port; do wait_port "$p"; done
  sleep 0.5
}
wait_port "$mock_port"; wait_port "$fast_port"

# The server's processes: the gateway itself, or nginx's master and workers.
procs_of() { if [ "$1" = nginx ]; then echo "$nginx_pid $(ps --ppid "$nginx_pid" -o pid= | tr '\n' ' ')"; else echo "$gw_pid"; fi; }
pss_kb() { local t=0 kb; for p in $(procs_of "$1"); do kb=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0); t=$((t + ${kb:-0})); done; echo "$t"; }
cpu_ticks() { local t=0 v; for p in $(procs_of "$1"); do v=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0); t=$((t + v)); done; echo "$t"; }

# One load run against `who` (nginx|gateway) on `port` with `proto`: prints
# "ok bad bytes secs idle_pss_kb peak_pss_kb cpu_ticks".
load_run() {
  local who=$1 proto=$2 port=$3
  local idle; idle=$(pss_kb "$who")
  local c0; c0=$(cpu_ticks "$who")
  echo "$idle" >"$work/peak"
  ( while true; do
      kb=$(pss_kb "$who"); [ "$kb" -gt "$(cat "$work/peak")" ] && echo "$kb" >"$work/peak"; sleep 0.1
    done ) &
  local sampler=$!
  local out; out=$(taskset -c "$load_cpus" "$client" load "$proto" "$port" "$STREAMS" "$EVENTS" || true)
  kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true
  local c1; c1=$(cpu_ticks "$who")
  echo "$out" | sed -E 's/ok=([0-9]+) bad=([0-9]+) bytes=([0-9]+) secs=([0-9.]+)/\1 \2 \3 \4/' | tr '\n' ' '
  echo "$idle $(cat "$work/peak") $((c1 - c0))"
}

echo "CPU sets: client $load_cpus | nginx $nginx_cpus | gateway $gw_cpus | mock $mock_cpus"
echo "streams: $STREAMS x ($EVENTS events, ${INTERVAL} ms apart); time to first byte over $TTFB_COUNT requests"
start_servers
ttfb_ng_h1=$(taskset -c "$load_cpus" "$client" ttfb h1 "$ng_fast_h1" "$TTFB_COUNT")
ttfb_gw_h1=$(taskset -c "$load_cpus" "$client" ttfb h1 "$gw_port" "$TTFB_COUNT")
ttfb_ng_h2=$(taskset -c "$load_cpus" "$client" ttfb h2 "$ng_fast_h2" "$TTFB_COUNT")
ttfb_gw_h2=$(taskset -c "$load_cpus" "$client" ttfb h2 "$gw_port" "$TTFB_COUNT")
start_servers; ng_l1=$(load_run nginx h1 "$ng_h1"); gw_l1=$(load_run gateway h1 "$gw_port")
start_servers; ng_l2=$(load_run nginx h2 "$ng_h2"); gw_l2=$(load_run gateway h2 "$gw_port")
stop_servers

python3 - "$STREAMS" "$(getconf CLK_TCK)" "$ttfb_ng_h1" "$ttfb_gw_h1" "$ttfb_ng_h2" "$ttfb_gw_h2" \
  "$ng_l1" "$gw_l1" "$ng_l2" "$gw_l2" <<'PY'
import sys
streams, tck = int(sys.argv[1]), int(sys.argv[2])
t = [list(map(float, a.split())) for a in sys.argv[3:7]]
runs = [list(map(float, a.split())) for a in sys.argv[7:11]]
def verdict(ok): return "ok" if ok else "MISSED"
for name, ng, gw in (("HTTP/1.1", t[0], t[1]), ("h2c", t[2], t[3])):
    d = gw[0] - ng[0]
    print(f"TTFB {name:8}: nginx p50 {ng[0]:7.1f} us  gateway p50 {gw[0]:7.1f} us  added {d:6.1f} us  (target <= 100: {verdict(d <= 100)})")
for name, ng, gw in (("HTTP/1.1", runs[0], runs[1]), ("h2c", runs[2], runs[3])):
    for who, r in (("nginx", ng), ("gateway", gw)):
        ok, bad = int(r[0]), int(r[1])
        print(f"{name:8} {streams} streams via {who:7}: {ok} intact, {bad} lost or altered, {r[2]/1e6:.1f} MB in {r[3]:.2f} s")
    per = [max(r[5] - r[4], 0) / streams for r in (ng, gw)]
    print(f"{name:8} memory per open stream: nginx {per[0]:6.1f} KB  gateway {per[1]:6.1f} KB  ratio {per[1]/max(per[0],0.1):5.2f}"
          f"  (target <= 2x and < 64 KB: {verdict(per[1] <= 2 * per[0] and per[1] < 64)})")
    cpu = [(r[6] / tck) / max(r[2] / 1e6, 1e-9) for r in (ng, gw)]
    print(f"{name:8} CPU per relayed MB   : nginx {cpu[0]:6.3f} s  gateway {cpu[1]:6.3f} s  ratio {cpu[1]/max(cpu[0],1e-9):5.2f}"
          f"  (target <= 1.5: {verdict(cpu[1] <= 1.5 * cpu[0])})")
PY
