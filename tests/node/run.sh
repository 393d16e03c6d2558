#!/usr/bin/env bash
# Runs the OpenAI client suite with node's own test runner. Outside CI the suite is skipped
# (status 77) while its packages are not installed; in CI that is a failure.
set -euo pipefail
cd "$(dirname "$0")"
node=${1:-node}
if [ ! -f node_modules/openai/package.json ]; then
  echo "tests/node/node_modules is missing: run scripts/install-deps.sh (or npm ci in tests/node)" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
exec "$node" --test --test-reporter=spec client.test.mjs
