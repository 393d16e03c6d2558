#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
werror=OFF
[ "${CI:-}" = true ] && werror=ON
bash scripts/build.sh -DTOLLMARK_BUILD_TESTS=ON -DTOLLMARK_WERROR=$werror
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300
