#!/usr/bin/env bash
# Load test of /health: the gateway against nginx answering `return 200` with the same body,
# HTTP/1.1 keep-alive with wrk (64 connections) and HTTP/2 cleartext with h2load (64 streams).
# The load generator, nginx and the gateway each get their own CPU set of the same size.
#
#   bash bench/load/run.sh            # 4 CPUs per set, 10 s per measurement
#   CPUS=2 SECS=5 bash bench/load/run.sh
#   BUILD_DIR=build-perf bash bench/load/run.sh   # another build directory (default build-bench)
#
# Everything listens on 127.0.0.1 only and is stopped (by pid) when the script ends.
set -euo pipefail
cd "$(dirname "$0")/../.."

CPUS=${CPUS:-4}
SECS=${SECS:-10}

TOLLMARK_BENCH=1 bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-bench}
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLLMARK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target tollmark >/dev/null
bin=$BUILD_DIR/tollmark

# CPU sets: the first 3*CPUS CPUs of this process's affinity mask, split in three.
source bench/common.sh
cpu_sets 3
load_cpus=$(set_of 0); nginx_cpus=$(set_of 1); gw_cpus=$(set_of 2)

work=$(mktemp -d /tmp/tollmark-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

body='{"service":"tollmark","status":"healthy","version":"0.1.0"}'
nginx_h1=$(free_port); nginx_h2=$(free_port); gw_port=$(free_port)

cat >"$work/nginx.conf" <<CONF
worker_processes $CPUS;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_h1;
    listen 127.0.0.1:$nginx_h2 http2;
    location / { default_type application/json; return 200 '$body'; }
  }
}
CONF
taskset -c "$nginx_cpus" nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)

printf 'server:\n  bind: "127.0.0.1:%s"\nlogging:\n  level: warn\n' "$gw_port" >"$work/gateway.yaml"
taskset -c "$gw_cpus" "$bin" --config "$work/gateway.yaml" >"$work/gateway.log" 2>&1 &
gw_pid=$!
pids+=($gw_pid)
wait_port "$nginx_h1"; wait_port "$nginx_h2"; wait_port "$gw_port"

# Requests/s of wrk, HTTP/1.1 keep-alive.
wrk_rps() { taskset -c "$load_cpus" wrk -t "$CPUS" -c 64 -d "${SECS}s" "$1" | awk '/^Requests\/sec:/ {print $2}'; }
# p50 latency in microseconds at one connection.
wrk_p50_us() {
  taskset -c "$load_cpus" wrk -t 1 -c 1 -d "${SECS}s" --latency "$1" | awk '
    $1 == "50%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
                  if (u == "us") print v; else if (u == "ms") print v * 1000; else if (u == "s") print v * 1e6; }'
}
# Requests/s of h2load: 8 connections with 8 streams each.
h2_rps() {
  taskset -c "$load_cpus" h2load -t "$CPUS" -c 8 -m 8 -D "$SECS" "$1" |
    awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($(i+1) ~ /^req\/s/) { v = $i; sub(/,/, "", v); print v } }'
}

echo "CPU sets: load $load_cpus | nginx $nginx_cpus | gateway $gw_cpus; ${SECS}s per run"
ng_h1=$(wrk_rps "http://127.0.0.1:$nginx_h1/health")
start_rss; gw_h1=$(wrk_rps "http://127.0.0.1:$gw_port/health"); rss_h1=$(stop_rss)
ng_h2=$(h2_rps "http://127.0.0.1:$nginx_h2/health")
start_rss; gw_h2=$(h2_rps "http://127.0.0.1:$gw_port/health"); rss_h2=$(stop_rss)
ng_p50=$(wrk_p50_us "http://127.0.0.1:$nginx_h1/health")
gw_p50=$(wrk_p50_us "http://127.0.0.1:$gw_port/health")

python3 - "$ng_h1" "$gw_h1" "$ng_h2" "$gw_h2" "$ng_p50" "$gw_p50" "$rss_h1" "$rss_h2" <<'PY'
import sys
ng1, gw1, ng2, gw2, np50, gp50, r1, r2 = map(float, sys.argv[1:])
def verdict(ok): return "ok" if ok else "MISSED"
print(f"HTTP/1.1 wrk  64 conns : nginx {ng1:10.0f} req/s  gateway {gw1:10.0f} req/s  ratio {gw1/ng1:5.2f}  (target >= 0.8: {verdict(gw1/ng1 >= 0.8)})")
print(f"HTTP/2 h2load 64 strms : nginx {ng2:10.0f} req/s  gateway {gw2:10.0f} req/s  ratio {gw2/ng2:5.2f}  (target >= 0.8: {verdict(gw2/ng2 >= 0.8)})")
print(f"p50 at 1 connection    : nginx {np50:7.1f} us  gateway {gp50:7.1f} us  added {gp50-np50:6.1f} us  (target <= 50: {verdict(gp50-np50 <= 50)})")
rss = max(r1, r2) / 1024
print(f"gateway RSS under load : {rss:.1f} MB (HTTP/1.1 {r1/1024:.1f}, HTTP/2 {r2/1024:.1f})  (target < 25: {verdict(rss < 25)})")
PY
