#!/usr/bin/env bash
# Configures and builds the fuzz targets with clang 16 (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer over the whole build) into build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTOLLMARK_BUILD_TESTS=OFF -DTOLLMARK_BUILD_FUZZ=ON "$@" >/dev/null
cmake --build build-fuzz
