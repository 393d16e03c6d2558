#!/usr/bin/env bash
# Soak run by hand: mixed HTTP/1.1 and h2c traffic against the gateway and a fake upstream.
#
#   bash bench/soak/run.sh              # ten minutes
#   SECS=120 bash bench/soak/run.sh     # two minutes
#
# Prints one line per check and "N passed, M failed"; exits non-zero when a check failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD_DIR" --target tollmark >/dev/null
ulimit -n 65536 2>/dev/null || true
exec node bench/soak/soak.mjs --gateway "$BUILD_DIR/tollmark" --secs "${SECS:-600}" --workers "${WORKERS:-32}"
