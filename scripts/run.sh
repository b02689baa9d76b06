#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQX517_TESTS=OFF
cmake --build build/release -j "$(nproc)"

# Demo settings on a first run: the simulated net of port 0. An existing file is never touched.
ini=build/release/app/qx517ini.txt
if ! test -e "$ini"; then
  cp app/qx517ini.demo.txt "$ini"
  echo "Wrote demo settings (simulated adapter, port type 0, port 0) to $(pwd)/$ini"
fi

exec build/release/app/QX517
