#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Quiet and quick when everything is present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev
  libcurl4-openssl-dev libssl-dev ca-certificates
  libnghttp2-dev nghttp2-client
  libyaml-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev googletest
  curl
  clang-16 libclang-rt-16-dev
)
# Node.js and npm for the client suite in tests/node: Debian's, unless both are there already.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
if [ "${TOLLMARK_BENCH:-0}" = 1 ]; then
  packages+=(libbenchmark-dev nlohmann-json3-dev libsimdjson-dev nginx-light wrk)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The client suite's packages, exactly as its lock file names them, into tests/node/node_modules
# (ignored by git); again only when the lock file is newer than the installed tree.
node_dir="$(cd "$(dirname "$0")/../tests/node" && pwd)"
if [ ! -f "$node_dir/node_modules/.package-lock.json" ] ||
   [ "$node_dir/package-lock.json" -nt "$node_dir/node_modules/.package-lock.json" ]; then
  echo "installing the client suite's npm packages"
  (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
