#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: the normal build, then the
# whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), then
# each fuzz target a fixed number of runs from its seed corpus (clang 16, build-fuzz/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
werror=OFF
[ "${CI:-}" = true ] && werror=ON
jobs=$(nproc)

bash scripts/build.sh -DTOLLMARK_BUILD_TESTS=ON -DTOLLMARK_WERROR=$werror
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

echo "== sanitizers: address, undefined"
# Assertions stay on; light optimisation keeps the build and the run quick.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
  "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" -DTOLLMARK_BUILD_TESTS=ON -DTOLLMARK_WERROR=$werror \
  -DTOLLMARK_SANITIZE=address,undefined >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300

echo "== fuzz targets over their corpora"
bash scripts/build-fuzz.sh -DTOLLMARK_WERROR=$werror
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" --timeout 300
