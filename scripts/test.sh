#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and the address and
# undefined-behaviour sanitizers, and runs every test headless. Exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQX517_WERROR=ON -DQX517_SANITIZE=ON
cmake --build build/test -j "$jobs"

# The fuzz targets need clang's libFuzzer; each runs a fixed number of inputs.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX517_FUZZ=ON \
  -DQX517_WERROR=ON -DCMAKE_CXX_COMPILER=clang++
cmake --build build/fuzz -j "$jobs"

status=0
ctest --test-dir build/test --output-on-failure -j "$jobs" || status=1
ctest --test-dir build/fuzz --output-on-failure -j "$jobs" || status=1
exit $status
