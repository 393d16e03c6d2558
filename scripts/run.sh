#!/usr/bin/env bash
# Installs what is missing, builds, and starts the gateway on config/default.yaml.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh -DTOLLMARK_BUILD_TESTS=OFF
exec ./build/tollmark --config config/default.yaml "$@"
