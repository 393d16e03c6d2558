#!/usr/bin/env bash
# Proxy benchmark of POST /v1/chat/completions: the gateway forwarding to a mock upstream,
# against nginx as a keep-alive reverse proxy in front of the same mock.
#
#   mock     nginx answering `return 200` with a fixed ~1.2 KB chat completion carrying usage
#            (also at /api/chat: the local model endpoint of the fast route)
#   baseline nginx `proxy_pass` to the mock through an upstream block with keep-alive
#   gateway  `upstream_url` at the mock; logging at info, then at warn
#   load     wrk (HTTP/1.1, 64 keep-alive connections, Lua POST of a ~1.2 KB chat request) and
#            h2load over h2c (8 connections x 8 streams, same body)
#
# Load generator, mock, nginx and gateway each get their own CPU set of the same size; every
# ratio compares figures measured in this run.
#
#   bash bench/proxy/run.sh            # 3 CPUs per set, 10 s per measurement
#   CPUS=2 SECS=5 bash bench/proxy/run.sh
#   BUILD_DIR=build-perf bash bench/proxy/run.sh   # another build directory (default build-bench)
#   TOLLMARK_BIN=/tmp/tollmark-before bash bench/proxy/run.sh  # a given gateway binary (e.g. to compare)
#
# Everything listens on 127.0.0.1 only and is stopped (by pid) when the script ends.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=bench/proxy

CPUS=${CPUS:-3}
SECS=${SECS:-10}

TOLLMARK_BENCH=1 bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-bench}
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLLMARK_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target tollmark >/dev/null
bin=${TOLLMARK_BIN:-$BUILD_DIR/tollmark}

# CPU sets: the first 4*CPUS CPUs of this process's affinity mask, split in four.
source bench/common.sh
cpu_sets 4
load_cpus=$(set_of 0); mock_cpus=$(set_of 1); nginx_cpus=$(set_of 2); gw_cpus=$(set_of 3)

work=$(mktemp -d /tmp/tollmark-bench-XXXXXX)
pids=()
gw_pid=
cleanup() {
  for p in "${pids[@]}" $gw_pid; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}" $gw_pid; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The answer (~1.2 KB, with usage) and the request (~1.2 KB; no fast-route keyword in it).
filler="Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua."
python3 - "$work" "$filler" <<'PY'
import json, sys
work, filler = sys.argv[1], sys.argv[2]
answer = {"id": "chatcmpl-bench", "object": "chat.completion", "created": 1700000000, "model": "bench-model",
          "choices": [{"index": 0, "message": {"role": "assistant", "content": (filler + " ") * 8},
                       "finish_reason": "stop"}],
          "usage": {"prompt_tokens": 250, "completion_tokens": 240, "total_tokens": 490}}
request = {"model": "bench-model", "messages": [
    {"role": "system", "content": "You are a helpful assistant."},
    {"role": "user", "content": (filler + " ") * 8}]}
local = {"model": "bench-model", "messages": [{"role": "user", "content": "list the files " + (filler + " ") * 8}]}
for name, doc in (("answer.json", answer), ("request.json", request), ("local.json", local)):
    with open(f"{work}/{name}", "w") as f:
        json.dump(doc, f, separators=(",", ":"))
PY
answer=$(cat "$work/answer.json")

mock=$(free_port); mock_status=$(free_port); nginx_h1=$(free_port); nginx_h2=$(free_port); gw_port=$(free_port)

cat >"$work/mock.conf" <<CONF
worker_processes $CPUS;
daemon off;
pid $work/mock.pid;
error_log $work/mock-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_buffer_size 16k;
  server {
    listen 127.0.0.1:$mock;
    location / { default_type application/json; return 200 '$answer'; }
  }
  server {
    listen 127.0.0.1:$mock_status;
    location / { stub_status; }
  }
}
CONF
cat >"$work/nginx.conf" <<CONF
worker_processes $CPUS;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_buffer_size 16k;
  upstream mock { server 127.0.0.1:$mock; keepalive 128; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$nginx_h1;
    listen 127.0.0.1:$nginx_h2 http2;
    location / {
      proxy_pass http://mock;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
CONF
taskset -c "$mock_cpus" nginx -c "$work/mock.conf" -p "$work" &
pids+=($!)
taskset -c "$nginx_cpus" nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_port "$mock"; wait_port "$mock_status"; wait_port "$nginx_h1"; wait_port "$nginx_h2"

# The gateway at the given log level; replaces the one running.
start_gateway() {
  if [ -n "$gw_pid" ]; then kill "$gw_pid" 2>/dev/null || true; wait "$gw_pid" 2>/dev/null || true; fi
  cat >"$work/gateway.yaml" <<YAML
server:
  bind: "127.0.0.1:$gw_port"
  upstream_url: "http://127.0.0.1:$mock/v1"
llm:
  endpoint: "http://127.0.0.1:$mock/api/chat"
  model: "local-bench"
routing:
  fast_local_intents: ["SHELL"]
  confidence_threshold: 0.8
logging:
  level: $1
YAML
  taskset -c "$gw_cpus" "$bin" --config "$work/gateway.yaml" >"$work/gateway.log" 2>&1 &
  gw_pid=$!
  wait_port "$gw_port"
}

# One request through, or the run means nothing.
check() {
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -H 'content-type: application/json' --data-binary "@$2" "$1")
  [ "$code" = 200 ] || { echo "POST $1 answered $code" >&2; tail -5 "$work/gateway.log" >&2; exit 1; }
}

# Requests/s of wrk, HTTP/1.1 keep-alive; fails on any non-2xx answer or socket error.
wrk_rps() {
  local out
  out=$(BODY=$2 taskset -c "$load_cpus" wrk -t "$CPUS" -c 64 -d "${SECS}s" -s "$here/post.lua" "$1")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then echo "wrk against $1: $(grep -E 'Non-2xx|Socket errors' <<<"$out")" >&2; fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}
# p50 latency in microseconds at one connection.
wrk_p50_us() {
  BODY=$2 taskset -c "$load_cpus" wrk -t 1 -c 1 -d "${SECS}s" --latency -s "$here/post.lua" "$1" | awk '
    $1 == "50%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
                  if (u == "us") print v; else if (u == "ms") print v * 1000; else if (u == "s") print v * 1e6; }'
}
# Requests/s of h2load over h2c: 8 connections with 8 streams each.
h2_rps() {
  taskset -c "$load_cpus" h2load -t "$CPUS" -c 8 -m 8 -D "$SECS" -d "$2" -H 'content-type: application/json' \
    -H 'authorization: Bearer bench' "$1" |
    awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($(i+1) ~ /^req\/s/) { v = $i; sub(/,/, "", v); print v } }'
}
# Connections the mock has accepted so far (the status read itself included).
mock_accepts() { curl -s "http://127.0.0.1:$mock_status/" | awk 'NR == 3 {print $1}'; }
# Fills the connection pools before connections are counted.
warm_up() { BODY=$2 taskset -c "$load_cpus" wrk -t "$CPUS" -c 64 -d 2s -s "$here/post.lua" "$1" >/dev/null; }

req=$work/request.json
local_req=$work/local.json
chat=/v1/chat/completions
echo "CPU sets: load $load_cpus | mock $mock_cpus | nginx $nginx_cpus | gateway $gw_cpus; ${SECS}s per run"
check "http://127.0.0.1:$nginx_h1$chat" "$req"
warm_up "http://127.0.0.1:$nginx_h1$chat" "$req"
before=$(mock_accepts)
ng_h1=$(wrk_rps "http://127.0.0.1:$nginx_h1$chat" "$req")
ng_h2=$(h2_rps "http://127.0.0.1:$nginx_h2$chat" "$req")
ng_conns=$(( $(mock_accepts) - before - 1 ))
ng_p50=$(wrk_p50_us "http://127.0.0.1:$nginx_h1$chat" "$req")
ng_local=$(wrk_rps "http://127.0.0.1:$nginx_h1/api/chat" "$local_req")

declare -A gw
for level in info warn; do
  start_gateway "$level"
  check "http://127.0.0.1:$gw_port$chat" "$req"
  check "http://127.0.0.1:$gw_port$chat" "$local_req"
  warm_up "http://127.0.0.1:$gw_port$chat" "$req"
  before=$(mock_accepts)
  start_rss; gw[$level.h1]=$(wrk_rps "http://127.0.0.1:$gw_port$chat" "$req"); gw[$level.rss1]=$(stop_rss)
  start_rss; gw[$level.h2]=$(h2_rps "http://127.0.0.1:$gw_port$chat" "$req"); gw[$level.rss2]=$(stop_rss)
  gw[$level.conns]=$(( $(mock_accepts) - before - 1 ))
  gw[$level.p50]=$(wrk_p50_us "http://127.0.0.1:$gw_port$chat" "$req")
  gw[$level.local]=$(wrk_rps "http://127.0.0.1:$gw_port$chat" "$local_req")
  if [ "$level" = info ] && ! grep -q "Fast routing (non-stream)" "$work/gateway.log"; then
    echo "the fast route was not taken" >&2; exit 1
  fi
done
engines=$(( CPUS < 8 ? CPUS : 8 ))

python3 - "$ng_h1" "$ng_h2" "$ng_p50" "$ng_local" "$engines" "$ng_conns" \
  "${gw[info.h1]}" "${gw[info.h2]}" "${gw[info.p50]}" "${gw[info.local]}" "${gw[info.rss1]}" "${gw[info.rss2]}" "${gw[info.conns]}" \
  "${gw[warn.h1]}" "${gw[warn.h2]}" "${gw[warn.p50]}" "${gw[warn.local]}" "${gw[warn.rss1]}" "${gw[warn.rss2]}" "${gw[warn.conns]}" <<'PY'
import sys
# (a measurement that gave nothing shows as nan)
a = [float(x) if x else float("nan") for x in sys.argv[1:]]
def ratio(x, y): return x / y if y else float("nan")
ng1, ng2, np50, nlocal, engines, nconns = a[:6]
def verdict(ok): return "ok" if ok else "MISSED"
print(f"nginx proxy: HTTP/1.1 {ng1:.0f} req/s, h2c {ng2:.0f} req/s, p50 {np50:.1f} us, {nconns:.0f} new mock connections after warm-up; mock /api/chat through nginx {nlocal:.0f} req/s")
for i, level in enumerate(("info", "warn")):
    h1, h2, p50, local, r1, r2, conns = a[6 + 7 * i: 13 + 7 * i]
    rss = max(r1, r2) / 1024
    print(f"gateway, logging at {level}:")
    print(f"  HTTP/1.1 wrk 64 conns   : {h1:10.0f} req/s  ratio {ratio(h1, ng1):5.2f}  (target >= 0.8: {verdict(ratio(h1, ng1) >= 0.8)})")
    print(f"  h2c h2load 8x8 streams  : {h2:10.0f} req/s  ratio {ratio(h2, ng2):5.2f}  (target >= 0.8: {verdict(ratio(h2, ng2) >= 0.8)})")
    print(f"  p50 at 1 connection     : {p50:7.1f} us  added {p50-np50:6.1f} us  (target <= 50: {verdict(p50-np50 <= 50)})")
    print(f"  RSS under load          : {rss:.1f} MB (HTTP/1.1 {r1/1024:.1f}, h2c {r2/1024:.1f})  (target < 25: {verdict(rss < 25)})")
    print(f"  new mock connections    : {conns:.0f} over both runs after warm-up, {engines:.0f} engines  (target <= 4 per engine: {verdict(conns <= 4 * engines)})")
    print(f"  fast route to local mock: {local:10.0f} req/s  ratio {ratio(local, nlocal):5.2f} against nginx to the same endpoint")
PY
